/*
 * Checks that system errors read as the system's message plus the error number, whether they come
 * from an errno value, an exception or a real failed read.
 */
#include "platform/os_error.h"

#include "platform/atomic_file.h"

#include <cerrno>
#include <filesystem>
#include <future>
#include <system_error>

#include <gtest/gtest.h>

namespace {

TEST(OsErrorText, NamesTheErrorAndItsNumber) {
    EXPECT_EQ("No such file or directory (os error 2)", platform::osErrorText(ENOENT));
    EXPECT_EQ("Permission denied (os error 13)", platform::osErrorText(EACCES));
    // The "ignored" context must not show up, so the text has to come from the error code alone.
    EXPECT_EQ("Is a directory (os error 21)",
              platform::osErrorText(std::system_error(EISDIR, std::generic_category(), "ignored")));
    EXPECT_EQ("File exists (os error 17)", platform::osErrorText(std::filesystem::filesystem_error(
                                               "ignored", std::make_error_code(std::errc::file_exists))));
    try {
        platform::readWholeFile("/nonexistent-folder-for-this-test/file");
        FAIL() << "read a missing file";
    } catch (const std::system_error& error) {
        EXPECT_EQ("No such file or directory (os error 2)", platform::osErrorText(error));
    }
}

TEST(OsErrorText, KeepsTheMessageOfOtherCategories) {
    // This code belongs to the future category, so no "(os error N)" is expected after its
    // message.
    std::system_error error(std::make_error_code(std::future_errc::no_state));
    EXPECT_EQ(error.code().message(), platform::osErrorText(error));
}

}  // namespace
