// SPDX-License-Identifier: MIT
// How long destroying a threaded communication channel takes, whatever its peer process does: the
// peer is silent (it holds its channel and writes nothing), stopped with SIGSTOP, killed, or
// destroying its own channel at the same moment (this process first, or the peer first), over two
// FIFOs and over a duplex pipe. The baseline is the peer that has already let its channel go, so
// that the worker has seen the end of its input before the destruction starts.
//
// Each run makes 100 trials, each with a peer process of its own, and times only the release of
// the channel's last reference: the run's time is the mean, and the counters give the median and
// the worst trial in milliseconds, and whether every trial ended within 10 ms ("within_10ms", 1 or
// 0). Take the median and worst over several repetitions on a loaded machine.
#include <VexlarIO/CommunicationChannel.h>
#include <VexlarIO/DataInputOutputPipe.h>
#include <VexlarIO/DataInputPipe.h>
#include <VexlarIO/DataOutputPipe.h>
#include <VexlarIO/IPCTools.h>
#include <VexlarIO/Protocols/ByteDataInputDefaultProtocol.h>
#include <VexlarIO/Protocols/ByteDataOutputDefaultProtocol.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <glog/logging.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/Compare.h"
#include "support/LogFiles.h"
#include "support/Peer.h"
#include "support/Verdict.h"

namespace {

using Vexlar::ioSize;
using Vexlar::SP;
using Vexlar::Core::CommunicationChannel;
using Vexlar::Core::IDataChannel;
using vexlar_bench::PeerProcess;

using Clock = std::chrono::steady_clock;

// The trials of one run.
constexpr int64_t kTrials = 100;
// The goal for every trial.
constexpr auto kGoal = std::chrono::milliseconds(10);

enum class Transport { kFifos, kDuplex };

// What the peer does once both channels are up.
enum class Peer {
  kClosed,     // lets its channel go at once (the baseline)
  kSilent,     // holds its channel and writes nothing
  kStopped,    // is stopped with SIGSTOP
  kKilled,     // is killed with SIGKILL
  kThisFirst,  // destroys its channel as soon as this process starts destroying its own
  kPeerFirst,  // starts destroying its channel and tells this process, which follows at once
};

// The names of one trial's link, removed when it goes: two FIFOs, or the duplex pipe's socket.
class Link {
 public:
  explicit Link(Transport transport)
      : transport_(transport),
        first_(Vexlar::Core::GeneratePipeName()),
        second_(Vexlar::Core::GeneratePipeName()) {
    good_ = transport_ == Transport::kDuplex ||
            (mkfifo(first_.c_str(), 0600) == 0 && mkfifo(second_.c_str(), 0600) == 0);
  }
  ~Link() {
    unlink(first_.c_str());
    unlink(second_.c_str());
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  bool Good() const { return good_; }

  // One side's channel; the peer opens the first FIFO's read end first, this process its write
  // end, so the opens meet. Over the duplex pipe this process listens.
  SP<IDataChannel> Open(bool peer) const {
    if (transport_ == Transport::kDuplex) {
      unsigned long size = 0;
      SP<Vexlar::Core::IByteDataInputOutput> duplex = Vexlar::Core::DataInputOutputPipe::Create(
          first_, std::make_unique<Vexlar::Core::ByteDataInputDefaultProtocol>(),
          std::make_unique<Vexlar::Core::ByteDataOutputDefaultProtocol>(), !peer, size,
          std::chrono::seconds(10));
      return CommunicationChannel::Create(duplex, duplex, true);
    }
    SP<Vexlar::Core::IByteDataInput> input;
    SP<Vexlar::Core::IByteDataOutput> output;
    if (peer) {
      input = Vexlar::Core::DataInputPipe::Create(first_, false);
      output = Vexlar::Core::DataOutputPipe::Create(second_, false);
    } else {
      output = Vexlar::Core::DataOutputPipe::Create(first_, false);
      input = Vexlar::Core::DataInputPipe::Create(second_, false);
    }
    return CommunicationChannel::Create(input, output, true);
  }

 private:
  Transport transport_;
  std::string first_;
  std::string second_;
  bool good_ = false;
};

// The peer of one trial: says "ready" over its channel, then does what `peer` says; `go` is its
// end of the pipe that times destroying at once.
int PeerBody(const Link& link, Peer peer, int go) {
  SP<IDataChannel> channel = link.Open(true);
  static const uint8_t kReady[] = {'r', 'e', 'a', 'd', 'y'};
  if (channel->Write(kReady, sizeof kReady) != sizeof kReady) return 1;
  char byte = 'g';
  switch (peer) {
    case Peer::kClosed:
      return 0;
    case Peer::kThisFirst:
      if (read(go, &byte, 1) != 1) return 1;
      channel.reset();
      return 0;
    case Peer::kPeerFirst:
      if (write(go, &byte, 1) != 1) return 1;
      channel.reset();
      return 0;
    default:
      for (;;) pause();
  }
}

// Waits (without reaping) until the child pid has stopped or exited, as `how` says.
bool AwaitChild(pid_t pid, int how) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, how | WNOWAIT) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// One trial: the time that releasing this side's channel took, or a negative time on a failure.
Clock::duration Trial(Transport transport, Peer peer) {
  const Link link(transport);
  if (!link.Good()) return Clock::duration(-1);
  int go[2];
  if (pipe2(go, O_CLOEXEC) != 0) return Clock::duration(-1);
  const int mine = peer == Peer::kThisFirst ? go[1] : go[0];
  const int theirs = peer == Peer::kThisFirst ? go[0] : go[1];
  Clock::duration took(-1);
  {
    SP<IDataChannel> channel;
    PeerProcess process([&] {
      close(mine);
      return PeerBody(link, peer, theirs);
    });
    close(theirs);
    if (process.Started()) {
      channel = link.Open(false);
      uint8_t ready[5] = {};
      bool up = channel->Read(ready, sizeof ready) == sizeof ready;
      char byte = 'g';
      if (peer == Peer::kStopped) {
        up = up && kill(process.pid(), SIGSTOP) == 0 && AwaitChild(process.pid(), WSTOPPED);
      } else if (peer == Peer::kKilled) {
        up = up && kill(process.pid(), SIGKILL) == 0 && AwaitChild(process.pid(), WEXITED);
      } else if (peer == Peer::kClosed) {
        up = up && AwaitChild(process.pid(), WEXITED);
      } else if (peer == Peer::kThisFirst) {
        up = up && write(mine, &byte, 1) == 1;
      } else if (peer == Peer::kPeerFirst) {
        up = up && read(mine, &byte, 1) == 1;
      }
      const Clock::time_point start = Clock::now();
      channel.reset();
      if (up) took = Clock::now() - start;
    }
  }  // kills and reaps the peer if it is still there
  close(mine);
  return took;
}

void BM_ChannelDestruction(benchmark::State& state, Transport transport, Peer peer) {
  std::vector<double> trials;
  trials.reserve(static_cast<size_t>(kTrials));
  bool failed = false;
  try {
    for (auto _ : state) {
      const Clock::duration took = Trial(transport, peer);
      failed = failed || took.count() < 0;
      const double seconds = std::chrono::duration<double>(took).count();
      state.SetIterationTime(std::max(seconds, 0.0));
      trials.push_back(seconds);
    }
  } catch (...) {
    return vexlar_bench::SkipWithException(state);
  }
  if (!vexlar_bench::Verdict(state, {{!failed, "a trial failed to set up its peer"}})) return;
  std::sort(trials.begin(), trials.end());
  state.counters["median_ms"] = trials[trials.size() / 2] * 1e3;
  state.counters["worst_ms"] = trials.back() * 1e3;
  state.counters["within_10ms"] =
      trials.back() <= std::chrono::duration<double>(kGoal).count() ? 1 : 0;
}

void Register() {
  struct Case {
    const char* name;
    Peer peer;
  };
  const Case cases[] = {
      {"Closed", Peer::kClosed},
      {"Silent", Peer::kSilent},
      {"Stopped", Peer::kStopped},
      {"Killed", Peer::kKilled},
      {"AtOnceThisFirst", Peer::kThisFirst},
      {"AtOncePeerFirst", Peer::kPeerFirst},
  };
  for (const Transport transport : {Transport::kFifos, Transport::kDuplex}) {
    for (const Case& c : cases) {
      const std::string name = std::string("BM_Destroy") + c.name +
                               (transport == Transport::kFifos ? "/fifos" : "/duplex");
      benchmark::RegisterBenchmark(name.c_str(), BM_ChannelDestruction, transport, c.peer)
          ->UseManualTime()
          ->Iterations(kTrials)
          ->Unit(benchmark::kMicrosecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  std::vector<vexlar_bench::Pair> pairs;
  for (const char* transport : {"/fifos", "/duplex"}) {
    for (const char* name : {"Silent", "Stopped", "Killed", "AtOnceThisFirst", "AtOncePeerFirst"}) {
      pairs.push_back({std::string("BM_Destroy") + name + transport,
                       std::string("BM_DestroyClosed") + transport});
    }
  }
  return vexlar_bench::MainWithLogFiles(argc, argv, pairs);
}
