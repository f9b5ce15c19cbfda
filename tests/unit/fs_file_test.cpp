// Regular files opened and read within a bound: every other kind of file,
// and a link to nothing, refused at once with the reason; everything written
// to a descriptor, or the failure as a value.
#include "lib/fs/file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <filesystem>
#include <fstream>
#include <functional>

namespace {

namespace fs = std::filesystem;

class RegularFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tarnvel-fs-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(RegularFileTest, ReadsOnlyRegularFilesWithinTheBound) {
  const fs::path p = dir_ / "f";
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string text;    // what is read, when reason is empty
    std::string reason;  // why it is refused
    bool missing = false;
  } cases[] = {
      {"regular file", [&] { std::ofstream(p) << "0123456789"; }, "0123456789", ""},
      {"empty file", [&] { std::ofstream(p) << ""; }, "", ""},
      {"link to a regular file",
       [&] {
         std::ofstream(dir_ / "t") << "target";
         fs::create_symlink("t", p);
       },
       "target", ""},
      {"one byte over the bound", [&] { std::ofstream(p) << "0123456789x"; }, "", "is larger than 10 bytes"},
      {"link to an endless device", [&] { fs::create_symlink("/dev/zero", p); }, "",
       "is a character device, not a regular file"},
      {"named pipe", [&] { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "", "is a named pipe, not a regular file"},
      {"folder", [&] { fs::create_directory(p); }, "", "is a directory"},
      {"link to nothing", [&] { fs::create_symlink("gone", p); }, "", "is a symbolic link to a missing file"},
      {"link to itself", [&] { fs::create_symlink("f", p); }, "", "too many levels of symbolic links"},
      {"nothing", [] {}, "", "no such file or directory", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    c.make();
    auto got = lib::fs::ReadRegularFile(p.string(), 10);
    if (c.reason.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().reason;
      EXPECT_EQ(*got, c.text);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().reason, c.reason);
    EXPECT_EQ(got.error().missing, c.missing);
  }
  // A folder that is not there: nothing at the path either.
  auto none = lib::fs::ReadRegularFile((dir_ / "no" / "f").string(), 10);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().missing);
}

TEST_F(RegularFileTest, SetModeChangesTheOpenFile) {
  const fs::path p = dir_ / "f";
  std::ofstream(p) << "x";
  fs::permissions(p, fs::perms(0644));
  auto f = lib::fs::RegularFile::Open(p.string());
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Status().st_mode & 07777, 0644u);
  EXPECT_EQ(f->SetMode(0600), 0);
  EXPECT_EQ(f->Status().st_mode & 07777, 0600u);
  EXPECT_EQ(fs::status(p).permissions(), fs::perms(0600));
}

// All of a large text reaches a file, a pipe (whose reader takes it in small
// reads, so the writer sees short writes) and a socket; a socket whose peer
// has gone, or a closed descriptor, fails with the reason and no signal.
TEST_F(RegularFileTest, WriteAllWritesEverythingOrSaysWhy) {
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);

  const fs::path p = dir_ / "out";
  int file = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  EXPECT_TRUE(lib::fs::WriteAll(file, big));
  ::close(file);
  EXPECT_EQ(lib::fs::ReadFile(p.string()).value_or(""), big);

  for (bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket" : "pipe");
    int fds[2];
    ASSERT_EQ(socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) : ::pipe2(fds, O_CLOEXEC), 0);
    std::string got;
    std::thread reader([&] {
      char buf[1000];
      for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    });
    EXPECT_TRUE(lib::fs::WriteAll(fds[1], big));
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(got, big);
  }

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ::close(pair[0]);
  errno = 0;
  EXPECT_FALSE(lib::fs::WriteAll(pair[1], "nobody reads this"));  // no SIGPIPE ends the test
  EXPECT_EQ(errno, EPIPE);
  ::close(pair[1]);

  errno = 0;
  EXPECT_FALSE(lib::fs::WriteAll(pair[1], "closed"));
  EXPECT_EQ(errno, EBADF);
  EXPECT_TRUE(lib::fs::WriteAll(pair[1], ""));  // nothing to write is no failure
}

}  // namespace
