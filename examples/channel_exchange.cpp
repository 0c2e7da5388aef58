// SPDX-License-Identifier: MIT
// The headline of the tour: two processes exchange many requests and replies through threaded
// communication channels over two FIFOs, and end the exchange in each of the ways a channel ends.
#include "channel_exchange.h"

#include <VexlarIO/VexlarIO.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// How an exchange ends.
enum class Ending {
  kGoodbye,       // the client sends a zero-length frame
  kClientLetsGo,  // the client lets its channel go, without a goodbye
  kServerLetsGo,  // the server lets its channel go once it has answered its quota
};

const char* Describe(Ending ending) {
  switch (ending) {
    case Ending::kGoodbye:
      return "the client says goodbye";
    case Ending::kClientLetsGo:
      return "the client lets its channel go";
    case Ending::kServerLetsGo:
      return "the server lets its channel go";
  }
  return "";
}

// The requests of one exchange.
constexpr int kRequests = 1000;

// One message of any size: ReadHeader waits for it and tells its size, Read takes it. Empty once
// the peer has said goodbye or gone.
std::string ReadMessage(Vexlar::Core::IDataChannel& channel) {
  std::string message(channel.ReadHeader(), '\0');
  if (!message.empty()) {
    channel.Read(reinterpret_cast<uint8_t*>(message.data()), message.size());
  }
  return message;
}

void WriteMessage(Vexlar::Core::IDataChannel& channel, const std::string& message) {
  channel.Write(reinterpret_cast<const uint8_t*>(message.data()), message.size());
}

// The child: answers every request with its text in capitals until the client says goodbye or
// goes, or (kServerLetsGo) until it has answered kRequests; then it lets its channel go, which
// closes the reply FIFO and so ends the client's receiving.
int Responder(Ending ending) {
  // Opening a FIFO waits for its other end: the child takes its input first, the parent its output
  // first, so the two meet on the request FIFO and then on the reply FIFO.
  auto requests = Vexlar::Core::DataInputPipe::Create(request_path, false);
  auto replies = Vexlar::Core::DataOutputPipe::Create(reply_path, false);
  auto channel = Vexlar::Core::CommunicationChannel::Create(requests, replies, true);
  for (int answered = 0; ending != Ending::kServerLetsGo || answered < kRequests; ++answered) {
    std::string request = ReadMessage(*channel);
    if (request.empty()) break;
    std::transform(request.begin(), request.end(), request.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    WriteMessage(*channel, request);
  }
  return 0;
}

// Forks a responder and exchanges kRequests requests and replies with it, ending as `ending` says;
// prints the round trips and how long the client's channel took to go. False if a reply was wrong
// or the responder failed.
bool Exchange(Ending ending) {
  const pid_t responder = fork();
  if (responder < 0) {
    std::perror("channel: fork");
    return false;
  }
  if (responder == 0) {
    try {
      _exit(Responder(ending));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "channel: the responder: %s\n", Vexlar::Core::DescribeError(e).c_str());
      _exit(1);
    }
  }
  bool intact = true;
  std::vector<double> round_trips;
  double destruction = 0;
  {
    auto requests = Vexlar::Core::DataOutputPipe::Create(request_path, false);
    auto replies = Vexlar::Core::DataInputPipe::Create(reply_path, false);
    auto channel = Vexlar::Core::CommunicationChannel::Create(replies, requests, true);
    for (int i = 0; i < kRequests; ++i) {
      const std::string question = "request " + std::to_string(i) + " of " + Describe(ending);
      std::string expected = question;
      std::transform(expected.begin(), expected.end(), expected.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      const Clock::time_point sent = Clock::now();
      WriteMessage(*channel, question);
      intact = ReadMessage(*channel) == expected && intact;
      round_trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    if (ending == Ending::kGoodbye) WriteMessage(*channel, "");
    // After a goodbye, or once the server has gone, nothing more arrives.
    if (ending != Ending::kClientLetsGo) intact = ReadMessage(*channel).empty() && intact;
    const Clock::time_point letting_go = Clock::now();
    channel = nullptr;  // stops its worker whatever the responder does, and closes its FIFOs
    destruction = std::chrono::duration<double, std::micro>(Clock::now() - letting_go).count();
  }
  int status = 0;
  waitpid(responder, &status, 0);
  std::sort(round_trips.begin(), round_trips.end());
  std::printf(
      "channel: %s: %zu round trips, fastest %.1f us, median %.1f us; the client's channel went "
      "in %.1f us; the responder exited with %d\n",
      Describe(ending), round_trips.size(), round_trips.front(),
      round_trips[round_trips.size() / 2], destruction,
      WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return intact && WIFEXITED(status) && WEXITSTATUS(status) == 0;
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

  bool ok = true;
  for (const Ending ending : {Ending::kGoodbye, Ending::kClientLetsGo, Ending::kServerLetsGo}) {
    ok = Exchange(ending) && ok;
  }
  RemoveFifos();
  std::printf("channel: FIFOs removed\n");
  return ok;
}
