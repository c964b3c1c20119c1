/*
 * Runs readPasswordFile on real files. A test writes bytes into a temporary directory, sets the
 * mode with chmod and checks the returned pair of password and error; one test varies the content,
 * the other the mode and the kind of path.
 */
#include "policy/password_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace relay {
namespace {

namespace fs = std::filesystem;

// A fresh directory, removed with its files at the end.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X's in this buffer with the name it made, so path_ is assigned only
    // after the call succeeds.
    std::string pattern = (fs::temp_directory_path() / "relay-password-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  fs::path write(const std::string& name, const std::string& bytes) const {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // a caller reads it. Binary mode keeps line endings as given.
    std::ofstream(path_ / name, std::ios::binary | std::ios::trunc) << bytes;
    return path_ / name;
  }

 private:
  fs::path path_;
};

TEST(PasswordFile, OneFinalNewlineIsDroppedAndNothingElse) {
  struct Case {
    std::string content;
    std::optional<std::string> password;  // none: refused
  };
  // The limit is on the password, not the file: two cases are both maxPasswordBytes + 1 bytes
  // long, and only the one ending in a newline passes.
  const std::vector<Case> cases{
      {"secret", "secret"},
      {"secret\n", "secret"},
      {"secret\n\n", "secret\n"},
      {"secret\r\n", "secret\r"},
      {" two words \n", " two words "},
      {std::string("nul\0byte\n", 9), std::string("nul\0byte", 8)},
      {std::string(maxPasswordBytes, 'x') + "\n", std::string(maxPasswordBytes, 'x')},
      {std::string(maxPasswordBytes + 1, 'x'), std::nullopt},
      {"", std::nullopt},
      {"\n", std::nullopt},
  };
  const TempDir dir;
  for (const auto& c : cases) {
    const auto path = dir.write("password", c.content);
    ::chmod(path.c_str(), 0600);
    const auto [password, error] = readPasswordFile(path.string());
    if (c.password) {
      EXPECT_FALSE(error) << error.message();
      EXPECT_EQ(password, *c.password);
    } else {
      EXPECT_TRUE(error) << c.content.size();
    }
  }
}

TEST(PasswordFile, OnlyAnOwnerOnlyRegularFileIsTaken) {
  const TempDir dir;
  const auto path = dir.write("password", "secret\n");
  // The owner's own bits do not matter; below, a read or write bit for group or others is enough
  // to refuse.
  for (const mode_t mode : {0600u, 0400u, 0700u}) {
    ::chmod(path.c_str(), mode);
    EXPECT_FALSE(readPasswordFile(path.string()).second) << std::oct << mode;
  }
  for (const mode_t mode : {0644u, 0640u, 0604u, 0620u, 0602u}) {
    ::chmod(path.c_str(), mode);
    const auto [password, error] = readPasswordFile(path.string());
    EXPECT_TRUE(error) << std::oct << mode;
    EXPECT_TRUE(password.empty());
  }
  // mkdtemp creates the directory with mode 0700, so its kind is what gets refused here, not its
  // mode.
  EXPECT_TRUE(readPasswordFile(dir.path().string()).second);
  EXPECT_TRUE(readPasswordFile(dir.file("missing")).second);
}

}  // namespace
}  // namespace relay
