// SPDX-License-Identifier: MIT
#include <VexlarIO/DataBitInput.h>
#include <VexlarIO/DataInputFile.h>
#include <VexlarIO/DataInputMemory.h>
#include <VexlarIO/DataInputPipe.h>
#include <VexlarIO/DataOutputFile.h>
#include <VexlarIO/DataOutputPipe.h>
#include <VexlarIO/DeviceUtils_mac.h>
#include <VexlarIO/Exceptions.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/exception_ptr.hpp>
#include <boost/throw_exception.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "support/TempDir.h"

namespace {

using testing::HasSubstr;
using testing::StartsWith;
using namespace Vexlar;
using namespace Vexlar::Core;

// Checks what the library's exceptions carry and how they turn into text. Some tests throw with
// BOOST_THROW_EXCEPTION and attach tags themselves, while others provoke real failures in streams,
// pipes and device lookups. SeekPastTheEnd captures one failed seek, which several tests rethrow
// and inspect. DescriptionOf runs a callable and hands what it throws to DescribeError, so the two
// table tests only list a callable beside its expected line. As carries a type as an empty value,
// which lets a lambda choose its catch clause.
template <class T>
struct As {
  using type = T;
};

// Runs a seek that a 10-byte memory stream must refuse, and returns what it threw.
boost::exception_ptr SeekPastTheEnd() {
  static const uint8_t kBlock[10] = {};
  SP<IDataInput> stream = DataInputMemory::Create(kBlock, sizeof kBlock);
  try {
    // One more than the block's size of 10. The same 11 comes back as the SeekInfo value in the
    // tests that rethrow this exception.
    stream->SetPosition(11);
  } catch (...) {
    // The returned pointer keeps the exception and its tags alive after this handler ends, so
    // callers can rethrow it later and more than once.
    return boost::current_exception();
  }
  // Reached only when the seek was accepted; the null pointer is what ASSERT_TRUE in the hierarchy
  // test rejects.
  return boost::exception_ptr();
}

TEST(Exceptions, EachLevelOfTheHierarchyCatchesAnIOException) {
  const boost::exception_ptr thrown = SeekPastTheEnd();
  ASSERT_TRUE(thrown);
  // The tag is an empty As object, so no exception of the type under test has to be built, which
  // boost::exception would not allow. Each call rethrows the same capture, and the catch-all turns
  // a mismatch into false instead of letting it escape.
  auto caught_as = [&](auto tag) {
    using Catch = typename decltype(tag)::type;
    try {
      boost::rethrow_exception(thrown);
    } catch (const Catch&) {
      return true;
    } catch (...) {
    }
    return false;
  };
  // A handler matches a base class only if that base is public and unambiguous, so these lines
  // also guard against a second, non-virtual copy of a base entering the hierarchy.
  EXPECT_TRUE(caught_as(As<IOException>()));
  EXPECT_TRUE(caught_as(As<CoreException>()));
  EXPECT_TRUE(caught_as(As<Vexlar::Exception>()));
  EXPECT_TRUE(caught_as(As<std::exception>()));
  EXPECT_TRUE(caught_as(As<boost::exception>()));
}

TEST(Exceptions, ACoreExceptionIsNoIOException) {
  try {
    BOOST_THROW_EXCEPTION(CoreException() << DescriptionInfo("general"));
  } catch (const IOException&) {
    FAIL() << "caught as IOException";
  } catch (const Vexlar::Exception& e) {
    EXPECT_EQ(*boost::get_error_info<DescriptionInfo>(e), "general");
  }
}

TEST(Exceptions, SeekFailureCarriesOnlyTheSeekTagAndItsThrowSite) {
  try {
    boost::rethrow_exception(SeekPastTheEnd());
  } catch (const IOException& e) {
    // A null result means the tag is absent. It is asserted here because the next line
    // dereferences it, and expected below for the tags a failed seek must not carry.
    ASSERT_NE(boost::get_error_info<SeekInfo>(e), nullptr);
    EXPECT_EQ(*boost::get_error_info<SeekInfo>(e), 11u);
    EXPECT_EQ(boost::get_error_info<DescriptionInfo>(e), nullptr);
    EXPECT_EQ(boost::get_error_info<FilenameInfo>(e), nullptr);
    EXPECT_EQ(boost::get_error_info<DetailsInfo>(e), nullptr);
    EXPECT_EQ(boost::get_error_info<CallStackInfo>(e), nullptr);
    EXPECT_EQ(boost::get_error_info<SystemErrorCodeInfo>(e), nullptr);

    // An exact match, so it depends on the path under which the build passes the library source to
    // the compiler.
    EXPECT_STREQ(*boost::get_error_info<boost::throw_file>(e), "Core/VexlarIO/DataInputMemory.cpp");
    // Only the sign is checked, so edits that move the throw do not break the test.
    EXPECT_GT(*boost::get_error_info<boost::throw_line>(e), 0);
    // The recorded function is a full signature whose spelling varies by compiler, hence the
    // substring.
    EXPECT_THAT(*boost::get_error_info<boost::throw_function>(e),
                HasSubstr("DataInputMemory::SetPosition"));
    // The default text is up to the standard library, so it is taken from a fresh std::exception
    // and not written out.
    EXPECT_STREQ(e.what(), std::exception().what());
    EXPECT_THAT(boost::diagnostic_information(e),
                HasSubstr("\n[Vexlar::Core::IOException::TagSeek*] = 11\n"));
  }
}

TEST(Exceptions, AnUntaggedIOExceptionStillRecordsWhereItWasThrown) {
  try {
    // The macro, unlike a plain throw, attaches the file, line and function of the place where it
    // expands, here this test.
    BOOST_THROW_EXCEPTION(IOException());
  } catch (const IOException& e) {
    EXPECT_THAT(*boost::get_error_info<boost::throw_file>(e), HasSubstr("ExceptionsTest.cpp"));
    EXPECT_GT(*boost::get_error_info<boost::throw_line>(e), 0);
    EXPECT_NE(boost::get_error_info<boost::throw_function>(e), nullptr);
  }
}

TEST(Exceptions, EveryTagRendersAsItsQualifiedName) {
  try {
    BOOST_THROW_EXCEPTION(IOException()
                          << DescriptionInfo("Failed to open input pipe") << SystemErrorCodeInfo(2)
                          << DetailsInfo("No such file") << FilenameInfo("/tmp/ä b"));
  } catch (const IOException& e) {
    const std::string text = boost::diagnostic_information(e);
    // Each tag is matched on its own, so the order of the lines in the report does not matter.
    EXPECT_THAT(text, HasSubstr("[Vexlar::TagDescription*] = Failed to open input pipe\n"));
    EXPECT_THAT(text, HasSubstr("[Vexlar::TagSystemErrorCode*] = 2\n"));
    EXPECT_THAT(text, HasSubstr("[Vexlar::TagDetails*] = No such file\n"));
    EXPECT_THAT(text, HasSubstr("[Vexlar::TagFilename*] = /tmp/ä b\n"));
  }
}

TEST(Exceptions, AttachingATagTwiceKeepsTheLaterValue) {
  IOException e;
  // Tags are stored by type, so the second value replaces the first; tagging needs no throw.
  e << DescriptionInfo("first") << DescriptionInfo("second");
  EXPECT_EQ(*boost::get_error_info<DescriptionInfo>(e), "second");
}

TEST(AddStack, OnALibraryExceptionTagsAndReturnsTheSameObject) {
  IOException e;
  const IOException& result = AddStack(e << DescriptionInfo("d"));
  EXPECT_EQ(&result, &e);
  const std::string* stack = boost::get_error_info<CallStackInfo>(e);
  ASSERT_NE(stack, nullptr);
  // GoogleTest builds the class name from the suite and test names, so this frame is the test
  // itself. Renaming the test means changing this string too.
  EXPECT_THAT(*stack, HasSubstr("AddStack_OnALibraryExceptionTagsAndReturnsTheSameObject"));
  EXPECT_EQ(*boost::get_error_info<DescriptionInfo>(e), "d");
}

TEST(AddStack, OnAStandardErrorReturnsANewOneWithTheStackAfterItsText) {
  const std::invalid_argument invalid("x");
  // A standard error has no room for tags, so the stack goes into the text of a new object and the
  // argument stays as it was.
  const std::invalid_argument with_stack = AddStack(invalid);
  EXPECT_STREQ(invalid.what(), "x");
  EXPECT_THAT(with_stack.what(), StartsWith("x\n"));
  EXPECT_THAT(with_stack.what(), HasSubstr("AddStack_OnAStandardErrorReturnsANewOne"));

  const std::runtime_error runtime = AddStack(std::runtime_error("boom"));
  EXPECT_THAT(runtime.what(), StartsWith("boom\n"));
}

TEST(AddStack, AStandardErrorThrownWithTheStackCarriesTheThrowSite) {
  try {
    BOOST_THROW_EXCEPTION(AddStack(std::invalid_argument("volumePath is empty")));
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), StartsWith("volumePath is empty\n"));
    // BOOST_THROW_EXCEPTION throws a type derived from both the given error and boost::exception,
    // which is why a cast from one base across to the other succeeds.
    const auto* boost_part = dynamic_cast<const boost::exception*>(&e);
    ASSERT_NE(boost_part, nullptr);
    EXPECT_THAT(*boost::get_error_info<boost::throw_file>(*boost_part),
                HasSubstr("ExceptionsTest.cpp"));
  }
}

TEST(Exceptions, ACapturedExceptionRethrowsInAnotherThread) {
  const boost::exception_ptr thrown = SeekPastTheEnd();
  unsigned long long seek = 0;
  // Joining at once makes the write to seek visible to the check below, and the initial 0 fails it
  // if no handler ran.
  std::thread([&] {
    try {
      boost::rethrow_exception(thrown);
    } catch (const IOException& e) {
      seek = *boost::get_error_info<SeekInfo>(e);
    }
  }).join();
  EXPECT_EQ(seek, 11u);
}

// What body throws, as DescribeError renders it.
std::string DescriptionOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return DescribeError(e);
  }
  return "(no throw)";
}

TEST(DescribeError, RendersWhatTheLibraryThrows) {
  const vexlar_test::TempDir dir;
  // Nothing creates this path, so each opening of it fails with ENOENT.
  const std::string missing = dir.File("missing.bin");
  const std::string enoent = std::strerror(ENOENT);
  const std::string plain = std::exception().what();
  static const uint8_t kBlock[10] = {};
  // Tags in parentheses follow the message, and the type name stands in when there is no message,
  // as in the seek row. The bit reader has 8 bits and is asked for 9; its exception renders as the
  // bare what() text.
  const struct {
    const char* what;
    std::function<void()> body;
    std::string line;
  } rows[] = {
      {"a missing file", [&] { DataInputFile::Create(missing); },
       "Can not open file for reading: " + enoent + " (file " + missing + ")"},
      {"an input pipe that is not there", [&] { DataInputPipe::Create(missing, false); },
       "Failed to open input pipe: " + enoent + " (errno " + std::to_string(ENOENT) + ")"},
      {"an output pipe that is not there", [&] { DataOutputPipe::Create(missing, false); },
       "Failed to open output pipe: " + enoent + " (errno " + std::to_string(ENOENT) + ")"},
      {"a seek past the end",
       [&] { DataInputMemory::Create(kBlock, sizeof kBlock)->SetPosition(11); },
       "Vexlar::Core::IOException (seek 11)"},
      {"a full device",
       [&] { DataOutputFile::Create(std::string("/dev/full"))->Write(kBlock, sizeof kBlock); },
       std::strerror(ENOSPC)},
      {"a bit reader past the end",
       [&] { DataBitInput(DataInputMemory::Create(kBlock, 1)).ReadBits(9); }, plain},
      {"an empty volume path, whose what() goes on with the call stack",
       [&] { DetermineDeviceIdForVolume(""); }, "volumePath is empty"},
      {"a plain standard error", [] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(DescriptionOf(row.body), row.line) << row.what;
  }
}

TEST(DescribeError, JoinsOnlyTheTagsThatAreThere) {
  const std::string plain = std::exception().what();
  // Description and details are joined by a colon, and an empty one counts as absent. With
  // neither, an exception that has a file or errno shows its type name, and one without tags shows
  // what().
  const struct {
    const char* what;
    std::function<void()> body;
    std::string line;
  } rows[] = {
      {"no tag", [] { BOOST_THROW_EXCEPTION(IOException()); }, plain},
      {"a description", [] { BOOST_THROW_EXCEPTION(CoreException() << DescriptionInfo("D")); },
       "D"},
      {"details", [] { BOOST_THROW_EXCEPTION(IOException() << DetailsInfo("X")); }, "X"},
      {"both",
       [] { BOOST_THROW_EXCEPTION(IOException() << DetailsInfo("X") << DescriptionInfo("D")); },
       "D: X"},
      {"an empty description",
       [] { BOOST_THROW_EXCEPTION(IOException() << DescriptionInfo("") << DetailsInfo("X")); },
       "X"},
      {"empty details",
       [] { BOOST_THROW_EXCEPTION(IOException() << DescriptionInfo("D") << DetailsInfo("")); },
       "D"},
      {"a file only", [] { BOOST_THROW_EXCEPTION(IOException() << FilenameInfo("/f g")); },
       "Vexlar::Core::IOException (file /f g)"},
      {"an errno only", [] { BOOST_THROW_EXCEPTION(IOException() << SystemErrorCodeInfo(5)); },
       "Vexlar::Core::IOException (errno 5)"},
      {"a description and an errno",
       [] {
         BOOST_THROW_EXCEPTION(IOException() << DescriptionInfo("D") << SystemErrorCodeInfo(-1));
       },
       "D (errno -1)"},
      {"every tag, the call stack left out",
       [] {
         // The tags are attached in the reverse of the order expected below, which shows that
         // DescribeError fixes the order itself.
         BOOST_THROW_EXCEPTION(AddStack(IOException() << SeekInfo(7) << SystemErrorCodeInfo(5)
                                                      << FilenameInfo("/f") << DetailsInfo("X")
                                                      << DescriptionInfo("D")));
       },
       "D: X (file /f) (errno 5) (seek 7)"},
      {"a standard error with tags",
       [] {
         // enable_error_info gives a standard error room for tags; the description then takes the
         // place of its own text "r".
         BOOST_THROW_EXCEPTION(boost::enable_error_info(std::runtime_error("r"))
                               << DescriptionInfo("D"));
       },
       "D"},
      {"a standard error thrown through Boost",
       [] { BOOST_THROW_EXCEPTION(std::invalid_argument("i")); }, "i"},
      {"a what() of several lines", [] { throw std::runtime_error("first\nsecond"); }, "first"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(DescriptionOf(row.body), row.line) << row.what;
  }
}

TEST(DescribeError, LeavesWhatAndTheTagsAsTheyWere) {
  try {
    DataInputFile::Create(std::string("/nonexistent/for/sure"));
  } catch (const IOException& e) {
    // The full report lists every tag, so comparing it before and after the call reveals any tag
    // that rendering added, dropped or changed.
    const std::string before = boost::diagnostic_information(e);
    DescribeError(e);
    EXPECT_EQ(boost::diagnostic_information(e), before);
    EXPECT_STREQ(e.what(), std::exception().what());
  }
}

}  // namespace
