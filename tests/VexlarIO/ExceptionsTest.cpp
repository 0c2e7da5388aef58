#include <VexlarIO/Exceptions.h>

#include <thread>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/exception_ptr.hpp>
#include <boost/throw_exception.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <VexlarIO/DataInputMemory.h>

namespace {

using testing::HasSubstr;
using testing::StartsWith;
using namespace Vexlar;
using namespace Vexlar::Core;

template <class T>
struct As {
  using type = T;
};

// Runs a seek that a 10-byte memory stream must refuse, and returns what it threw.
boost::exception_ptr SeekPastTheEnd() {
  static const uint8_t kBlock[10] = {};
  SP<IDataInput> stream = DataInputMemory::Create(kBlock, sizeof kBlock);
  try {
    stream->SetPosition(11);
  } catch (...) {
    return boost::current_exception();
  }
  return boost::exception_ptr();
}

TEST(Exceptions, EachLevelOfTheHierarchyCatchesAnIOException) {
  const boost::exception_ptr thrown = SeekPastTheEnd();
  ASSERT_TRUE(thrown);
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
    ASSERT_NE(boost::get_error_info<SeekInfo>(e), nullptr);
    EXPECT_EQ(*boost::get_error_info<SeekInfo>(e), 11u);
    EXPECT_EQ(boost::get_error_info<DescriptionInfo>(e), nullptr);
    EXPECT_EQ(boost::get_error_info<FilenameInfo>(e), nullptr);
    EXPECT_EQ(boost::get_error_info<DetailsInfo>(e), nullptr);
    EXPECT_EQ(boost::get_error_info<CallStackInfo>(e), nullptr);
    EXPECT_EQ(boost::get_error_info<SystemErrorCodeInfo>(e), nullptr);

    EXPECT_STREQ(*boost::get_error_info<boost::throw_file>(e), "Core/VexlarIO/DataInputMemory.cpp");
    EXPECT_GT(*boost::get_error_info<boost::throw_line>(e), 0);
    EXPECT_THAT(*boost::get_error_info<boost::throw_function>(e),
                HasSubstr("DataInputMemory::SetPosition"));
    EXPECT_STREQ(e.what(), std::exception().what());
    EXPECT_THAT(boost::diagnostic_information(e),
                HasSubstr("\n[Vexlar::Core::IOException::TagSeek*] = 11\n"));
  }
}

TEST(Exceptions, AnUntaggedIOExceptionStillRecordsWhereItWasThrown) {
  try {
    BOOST_THROW_EXCEPTION(IOException());
  } catch (const IOException& e) {
    EXPECT_THAT(*boost::get_error_info<boost::throw_file>(e), HasSubstr("ExceptionsTest.cpp"));
    EXPECT_GT(*boost::get_error_info<boost::throw_line>(e), 0);
    EXPECT_NE(boost::get_error_info<boost::throw_function>(e), nullptr);
  }
}

TEST(Exceptions, EveryTagRendersAsItsQualifiedName) {
  try {
    BOOST_THROW_EXCEPTION(IOException() << DescriptionInfo("Failed to open input pipe")
                                        << SystemErrorCodeInfo(2) << DetailsInfo("No such file")
                                        << FilenameInfo("/tmp/ä b"));
  } catch (const IOException& e) {
    const std::string text = boost::diagnostic_information(e);
    EXPECT_THAT(text, HasSubstr("[Vexlar::TagDescription*] = Failed to open input pipe\n"));
    EXPECT_THAT(text, HasSubstr("[Vexlar::TagSystemErrorCode*] = 2\n"));
    EXPECT_THAT(text, HasSubstr("[Vexlar::TagDetails*] = No such file\n"));
    EXPECT_THAT(text, HasSubstr("[Vexlar::TagFilename*] = /tmp/ä b\n"));
  }
}

TEST(Exceptions, AttachingATagTwiceKeepsTheLaterValue) {
  IOException e;
  e << DescriptionInfo("first") << DescriptionInfo("second");
  EXPECT_EQ(*boost::get_error_info<DescriptionInfo>(e), "second");
}

TEST(AddStack, OnALibraryExceptionTagsAndReturnsTheSameObject) {
  IOException e;
  const IOException& result = AddStack(e << DescriptionInfo("d"));
  EXPECT_EQ(&result, &e);
  const std::string* stack = boost::get_error_info<CallStackInfo>(e);
  ASSERT_NE(stack, nullptr);
  EXPECT_THAT(*stack, HasSubstr("AddStack_OnALibraryExceptionTagsAndReturnsTheSameObject"));
  EXPECT_EQ(*boost::get_error_info<DescriptionInfo>(e), "d");
}

TEST(AddStack, OnAStandardErrorReturnsANewOneWithTheStackAfterItsText) {
  const std::invalid_argument invalid("x");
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
    const auto* boost_part = dynamic_cast<const boost::exception*>(&e);
    ASSERT_NE(boost_part, nullptr);
    EXPECT_THAT(*boost::get_error_info<boost::throw_file>(*boost_part),
                HasSubstr("ExceptionsTest.cpp"));
  }
}

TEST(Exceptions, ACapturedExceptionRethrowsInAnotherThread) {
  const boost::exception_ptr thrown = SeekPastTheEnd();
  unsigned long long seek = 0;
  std::thread([&] {
    try {
      boost::rethrow_exception(thrown);
    } catch (const IOException& e) {
      seek = *boost::get_error_info<SeekInfo>(e);
    }
  }).join();
  EXPECT_EQ(seek, 11u);
}

}  // namespace
