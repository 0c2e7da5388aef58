// The headline of the tour: two processes exchange requests and replies through threaded
// communication channels over two FIFOs, and report each round trip.
#include "channel_exchange.h"

#include <VexlarIO/VexlarIO.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The FIFOs' paths, kept where a signal handler can reach them: an interrupted run removes them.
char request_path[4096];
char reply_path[4096];

// Makes a FIFO at path, or says on stderr why not.
bool MakeFifo(const char* path) {
  if (mkfifo(path, 0600) == 0) return true;
  std::fprintf(stderr, "channel: cannot make the FIFO %s: %s\n", path, std::strerror(errno));
  return false;
}

// Removes both FIFOs once the run no longer needs them, and with them the signal handlers below.
void RemoveFifos() {
  unlink(request_path);
  unlink(reply_path);
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
}

void RemoveFifosAndDie(int signal_number) {
  unlink(request_path);
  unlink(reply_path);
  std::signal(signal_number, SIG_DFL);
  raise(signal_number);
}

// Notes when each message arrives; it runs on the channel's worker thread with the channel's lock
// held, so it only records.
class ArrivalClock final : public Vexlar::Core::IDataAvailableHandler {
 public:
  void OnDataAvailable(Vexlar::ioSize size) override {
    last_size_ = size;
    last_arrival_ = Clock::now().time_since_epoch().count();
  }
  Vexlar::ioSize last_size() const { return last_size_; }
  Clock::time_point last_arrival() const {
    return Clock::time_point(Clock::duration(last_arrival_.load()));
  }

 private:
  std::atomic<Vexlar::ioSize> last_size_{0};
  std::atomic<Clock::rep> last_arrival_{0};
};

std::string ReadMessage(Vexlar::Core::IDataChannel& channel) {
  std::string message(64 * 1024, '\0');
  message.resize(channel.Read(reinterpret_cast<uint8_t*>(message.data()), message.size()));
  return message;
}

void WriteMessage(Vexlar::Core::IDataChannel& channel, const std::string& message) {
  channel.Write(reinterpret_cast<const uint8_t*>(message.data()), message.size());
}

// The child: answers every request with its text in capitals until the parent says "bye".
int Responder() {
  // Opening a FIFO waits for its other end: the child takes its input first, the parent its output
  // first, so the two meet on the request FIFO and then on the reply FIFO.
  auto requests = Vexlar::Core::DataInputPipe::Create(request_path, false);
  auto replies = Vexlar::Core::DataOutputPipe::Create(reply_path, false);
  auto channel = Vexlar::Core::CommunicationChannel::Create(requests, replies, true);
  for (;;) {
    std::string request = ReadMessage(*channel);
    if (request.empty() || request == "bye") break;
    std::transform(request.begin(), request.end(), request.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    WriteMessage(*channel, request);
  }
  WriteMessage(*channel, "");  // a zero-length frame ends the parent's worker
  return 0;
}

}  // namespace

bool RunChannelExchange() {
  std::snprintf(request_path, sizeof request_path, "%s", Vexlar::Core::GeneratePipeName().c_str());
  std::snprintf(reply_path, sizeof reply_path, "%s", Vexlar::Core::GeneratePipeName().c_str());
  // mkfifo fails when something already has the name (in the shared temporary directory, perhaps
  // another user's FIFO); opening that name would talk to a stranger, so the exchange stops. Only
  // what this run made is removed.
  if (!MakeFifo(request_path)) return false;
  if (!MakeFifo(reply_path)) {
    unlink(request_path);
    return false;
  }
  std::signal(SIGINT, RemoveFifosAndDie);
  std::signal(SIGTERM, RemoveFifosAndDie);
  std::printf("channel: FIFOs %s (requests) and %s (replies)\n", request_path, reply_path);

  const pid_t responder = fork();
  if (responder < 0) {
    std::perror("channel: fork");
    RemoveFifos();
    return false;
  }
  if (responder == 0) {
    try {
      _exit(Responder());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "channel: the responder: %s\n", Vexlar::Core::DescribeError(e).c_str());
      _exit(1);
    }
  }

  {
    auto requests = Vexlar::Core::DataOutputPipe::Create(request_path, false);
    auto replies = Vexlar::Core::DataInputPipe::Create(reply_path, false);
    auto channel = Vexlar::Core::CommunicationChannel::Create(replies, requests, true);
    ArrivalClock arrivals;
    channel->SetDataAvailableHandler(&arrivals);

    const char* const questions[] = {"hello, responder", "how are the pipes?",
                                     "framed messages, one at a time", "bye"};
    std::vector<double> round_trips;
    for (const char* question : questions) {
      const Clock::time_point sent = Clock::now();
      WriteMessage(*channel, question);
      if (std::string(question) == "bye") break;
      const std::string answer = ReadMessage(*channel);
      const double micros =
          std::chrono::duration<double, std::micro>(arrivals.last_arrival() - sent).count();
      round_trips.push_back(micros);
      std::printf("channel: sent \"%s\", got \"%s\" (%llu bytes) after %.1f us\n", question,
                  answer.c_str(), static_cast<unsigned long long>(arrivals.last_size()), micros);
    }
    std::sort(round_trips.begin(), round_trips.end());
    std::printf("channel: %zu round trips, fastest %.1f us, median %.1f us\n", round_trips.size(),
                round_trips.front(), round_trips[round_trips.size() / 2]);
    channel->SetDataAvailableHandler(nullptr);
  }
  int status = 0;
  waitpid(responder, &status, 0);
  RemoveFifos();
  std::printf("channel: responder exited with %d; FIFOs removed\n",
              WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return status == 0;
}
