// The helper that starts the real programs: a program it starts takes the signals a test sends
// it as one that an operator starts does, whatever the test process itself inherited.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "e2e_support.hpp"

namespace brevane_testing {
namespace {

// For the life of the object, `signal` ignored by this process or blocked in this thread, as a
// process started as a background job, under nohup or by a runner that blocks it finds it.
class InheritedSignal {
 public:
  enum class How { ignored, blocked };

  InheritedSignal(int signal, How how) : signal_(signal), how_(how) {
    if (how_ == How::ignored) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      ::sigaction(signal_, &ignore, &before_);
    } else {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, signal_);
      ::pthread_sigmask(SIG_BLOCK, &set, &mask_before_);
    }
  }
  InheritedSignal(const InheritedSignal&) = delete;
  InheritedSignal& operator=(const InheritedSignal&) = delete;
  ~InheritedSignal() {
    if (how_ == How::ignored) {
      ::sigaction(signal_, &before_, nullptr);
    } else {
      ::pthread_sigmask(SIG_SETMASK, &mask_before_, nullptr);
    }
  }

 private:
  int signal_;
  How how_;
  struct sigaction before_ {};
  sigset_t mask_before_{};
};

// Whether `process` runs `name` by now: it has passed exec, so what it does with a signal is
// settled. At most 20 s.
bool runs(Process& process, const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline && process.running()) {
    if (read_file("/proc/" + std::to_string(process.pid()) + "/comm") == name + "\n") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(ProcessTest, AStartedProgramEndsOnTheSignalItIsSentWhateverTheTestProcessInherited) {
  using How = InheritedSignal::How;
  struct Case {
    const char* name;
    int signal;
    How how;
  };
  const Case cases[] = {
      {"SIGINT ignored, as in a background job of a script", SIGINT, How::ignored},
      {"SIGHUP ignored, as under nohup", SIGHUP, How::ignored},
      {"SIGTERM blocked", SIGTERM, How::blocked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::optional<Process> sleeper;
    {
      const InheritedSignal inherited(c.signal, c.how);
      sleeper.emplace("/bin/sleep", std::vector<std::string>{"60"}, dir.path(), "sleep");
    }
    ASSERT_TRUE(runs(*sleeper, "sleep")) << sleeper->err();
    sleeper->signal(c.signal);
    EXPECT_EQ(sleeper->wait(std::chrono::seconds(10)).exit_code, 128 + c.signal);
  }
}

// A limit set as a start script's `ulimit -f` sets one binds the program's own files, whose write
// past it ends the program by its signal unless the program itself ignores it (a test process
// that ignores it hands that on to nothing), and not its standard output or error, which reach
// their files whole.
TEST(ProcessTest, AFileSizeLimitBindsTheProgramsFilesButNotItsOutput) {
  TempDir dir;
  std::optional<Process> limited;
  {
    const InheritedSignal inherited(SIGXFSZ, InheritedSignal::How::ignored);
    const std::string script = "grep 'Max file size' /proc/self/limits; seq 3000; seq 3000 > numbers";
    limited.emplace("/bin/sh", std::vector<std::string>{"-c", script}, dir.path(), "limited", dir.path(),
                    StandardOutput::file, FileSizeLimit{4096});
  }
  const ProcessResult result = limited->wait();
  EXPECT_EQ(result.exit_code, 128 + SIGXFSZ) << result.err;
  std::string numbers;
  for (int i = 1; i <= 3000; ++i) numbers += std::to_string(i) + "\n";
  ASSERT_GT(numbers.size(), 4096u);
  EXPECT_EQ(result.out, "Max file size             4096                 4096                 bytes     \n" + numbers);
  EXPECT_EQ(read_file(dir.path() / "numbers"), numbers.substr(0, 4096));
}

// A limited file for standard output is bound as the program's own files are, as a shell's
// `> file` under `ulimit -f` is; standard error still reaches its file whole.
TEST(ProcessTest, AFileSizeLimitBindsALimitedFileForStandardOutput) {
  TempDir dir;
  std::optional<Process> limited;
  {
    const InheritedSignal inherited(SIGXFSZ, InheritedSignal::How::ignored);
    limited.emplace("/bin/sh", std::vector<std::string>{"-c", "seq 1500 >&2; exec seq 1500"}, dir.path(), "limited",
                    dir.path(), StandardOutput::limited_file, FileSizeLimit{4096});
  }
  const ProcessResult result = limited->wait();
  EXPECT_EQ(result.exit_code, 128 + SIGXFSZ);
  std::string numbers;
  for (int i = 1; i <= 1500; ++i) numbers += std::to_string(i) + "\n";
  ASSERT_GT(numbers.size(), 4096u);
  EXPECT_EQ(result.err, numbers);
  EXPECT_EQ(result.out, numbers.substr(0, 4096));
}

}  // namespace
}  // namespace brevane_testing
