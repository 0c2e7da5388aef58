// SPDX-License-Identifier: MIT
#include <VexlarCore/CallStack.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace {

using testing::HasSubstr;
using testing::Not;
using Vexlar::GetCallStack;
using Vexlar::Core::StackDebugInfo::Descr;

// Not inlined, so its frame must appear by name.
__attribute__((noinline)) std::string StackFromNamedFunction() {
  // The result goes into a local first, so that the barrier on the next line stands between the
  // call and the return.
  std::string stack = GetCallStack();
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return stack;
}

TEST(GetCallStack, NamesTheCallingFunctions) {
  const std::string stack = StackFromNamedFunction();
  EXPECT_THAT(stack, HasSubstr("StackFromNamedFunction"));
  // The source file name must show up as well, so a trace that held only function names would fail
  // here.
  EXPECT_THAT(stack, HasSubstr("CallStackTest.cpp"));
  EXPECT_THAT(stack, Not(HasSubstr("Scopes:"))) << "no scope is open";
}

// Each Descr opens its scope when constructed and closes it when destroyed, so the nested braces
// decide which scopes are open at each GetCallStack.
TEST(StackDebugInfo, OpenScopesAppearInnermostFirstUntilTheyClose) {
  {
    Descr outer("Core/VexlarIO/CommunicationChannel", "Thread");
    {
      Descr inner("tests/inner", "NestedScope");
      const std::string stack = GetCallStack();
      // Matched as one string, so the header, the order and the two-space indent all count. Descr
      // takes the path first, but the trace prints the name first.
      EXPECT_THAT(stack, HasSubstr("Scopes:\n  NestedScope (tests/inner)\n  Thread "
                                   "(Core/VexlarIO/CommunicationChannel)\n"));
    }
    const std::string stack = GetCallStack();
    EXPECT_THAT(stack, HasSubstr("Scopes:\n  Thread (Core/VexlarIO/CommunicationChannel)\n"));
    EXPECT_THAT(stack, Not(HasSubstr("NestedScope")));
  }
  EXPECT_THAT(GetCallStack(), Not(HasSubstr("Scopes:")));
}

TEST(StackDebugInfo, ScopesBelongToTheirThread) {
  Descr scope("tests/main", "MainThreadScope");
  std::string other;
  // The main scope is open all through the worker's life, so its absence from other shows that
  // scopes are kept per thread. The join must come before other is read.
  std::thread([&] {
    Descr own("tests/worker", "WorkerScope");
    other = GetCallStack();
  }).join();
  EXPECT_THAT(other, HasSubstr("WorkerScope"));
  EXPECT_THAT(other, Not(HasSubstr("MainThreadScope")));
  EXPECT_THAT(GetCallStack(), Not(HasSubstr("WorkerScope")));
}

}  // namespace
