// Test main: every test binary runs only inside the appliance root, never on
// the host, whose /etc and /dev it must not touch.
//
// A case may leave changes in its root (a file under /etc, a start script, a
// cache of the library) that the next case of the same process would meet.
// So a program started with more than one case selected (run whole, or with
// a filter that matches several) runs each case as ctest does: in a process
// and a fresh appliance root of its own (sim/appliance started from this
// root), QAVO_JOBS at a time (default: the number of CPUs), and reports them
// as one run. With QAVO_TEST_IN_PROCESS=1 the selected cases run in this
// process instead, one after another in this one root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "appliance.h"

extern char **environ;

namespace {

constexpr const char *kInProcess = "QAVO_TEST_IN_PROCESS";

struct Outcome {
    int status = -1;  // exit status, 128 + N for signal N, -1 not started
    std::string output;
};

// Runs argv with the environment env; standard output and error together.
Outcome Run(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
    std::vector<char *> args, envp;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const auto &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    Outcome o;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        o.output = std::string("cannot make a pipe: ") + strerror(errno) + "\n";
        return o;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    pid_t pid;
    const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        o.output = "cannot start " + argv[0] + ": " + strerror(rc) + "\n";
        return o;
    }
    char buf[8192];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) o.output.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
    return o;
}

bool StartsWith(const std::string &s, const char *prefix) {
    return s.compare(0, strlen(prefix), prefix) == 0;
}

// True for gtest's flag given as --gtest_NAME=..., -gtest_NAME=... or
// /gtest_NAME=...
bool IsFlag(const std::string &arg, const std::string &name) {
    const size_t at = arg.find_first_not_of("-/");
    return at != std::string::npos && at <= 2 &&
           StartsWith(arg.substr(at), ("gtest_" + name + "=").c_str());
}

// The full names of the cases --gtest_list_tests gives: "Suite." lines, each
// followed by its cases indented ("  Name", a parameter's note after it).
std::vector<std::string> ListedCases(const std::string &listing) {
    std::vector<std::string> cases;
    std::string suite;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        if (line[0] != ' ') {
            suite = line.substr(0, line.find(' '));
        } else if (!suite.empty()) {
            const size_t start = line.find_first_not_of(' ');
            cases.push_back(suite + line.substr(start, line.find(' ', start) - start));
        }
    }
    return cases;
}

class CaseRunner {
  public:
    CaseRunner(std::vector<std::string> prefix, std::vector<std::string> args,
               std::vector<std::string> env)
        : prefix_(std::move(prefix)), args_(std::move(args)), env_(std::move(env)) {}

    int RunAll(const std::vector<std::string> &cases, unsigned jobs) {
        const auto start = std::chrono::steady_clock::now();
        printf(
            "[==========] Running %zu tests, each in an appliance root of its own, %u at a "
            "time.\n",
            cases.size(), jobs);
        fflush(stdout);
        std::atomic<size_t> next{0};
        std::vector<std::thread> workers;
        for (unsigned i = 0; i < jobs; ++i)
            workers.emplace_back([&] {
                for (size_t k; (k = next++) < cases.size();)
                    RunOne(cases[k]);
            });
        for (auto &w : workers)
            w.join();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
        printf("[==========] %zu tests ran. (%lld ms total)\n", cases.size(),
               static_cast<long long>(ms));
        printf("[  PASSED  ] %zu tests.\n", passed_);
        if (!skipped_.empty()) {
            printf("[  SKIPPED ] %zu tests, listed below:\n", skipped_.size());
            for (const auto &c : skipped_)
                printf("[  SKIPPED ] %s\n", c.c_str());
        }
        if (!failed_.empty()) {
            std::sort(failed_.begin(), failed_.end());
            printf("[  FAILED  ] %zu tests, listed below:\n", failed_.size());
            for (const auto &c : failed_)
                printf("[  FAILED  ] %s\n", c.c_str());
            printf("\n%2zu FAILED %s\n", failed_.size(), failed_.size() == 1 ? "TEST" : "TESTS");
        }
        fflush(stdout);
        return failed_.empty() ? 0 : 1;
    }

  private:
    void RunOne(const std::string &name) {
        std::vector<std::string> argv = prefix_;
        argv.push_back("--gtest_filter=" + name);
        argv.insert(argv.end(), args_.begin(), args_.end());
        const Outcome o = Run(argv, env_);
        // What the case printed from its start to its result line; whatever
        // follows (a sanitizer's report at exit) only when it failed.
        std::vector<std::string> lines;
        std::istringstream in(o.output);
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        size_t from = lines.size(), to = lines.size();
        for (size_t i = 0; i < lines.size(); ++i)
            if (StartsWith(lines[i], "[ RUN      ]")) {
                from = i;
                break;
            }
        std::string result;
        for (size_t i = from; i < lines.size(); ++i)
            if (StartsWith(lines[i], "[       OK ]") || StartsWith(lines[i], "[  FAILED  ]") ||
                StartsWith(lines[i], "[  SKIPPED ]")) {
                to = i + 1;
                result = lines[i].substr(0, 12);
                break;
            }
        const bool ok = o.status == 0 && !result.empty() && result != "[  FAILED  ]";
        std::string text;
        if (from == lines.size()) text += "[ RUN      ] " + name + "\n";
        for (size_t i = ok ? from : 0; i < (ok ? to : lines.size()); ++i)
            text += lines[i] + "\n";
        if (!ok && result != "[  FAILED  ]")
            text +=
                "[  FAILED  ] " + name + " (ended with status " + std::to_string(o.status) + ")\n";
        std::lock_guard<std::mutex> hold(mu_);
        fputs(text.c_str(), stdout);
        fflush(stdout);
        if (!ok)
            failed_.push_back(name);
        else if (result == "[  SKIPPED ]")
            skipped_.push_back(name);
        else
            ++passed_;
    }

    std::vector<std::string> prefix_, args_, env_;
    std::mutex mu_;
    size_t passed_ = 0;
    std::vector<std::string> failed_, skipped_;
};

// The environment for a case's own root: this one's, less what the launcher
// of this root added for a simulated chip or the kernel shim (a case sets
// up its own, as under ctest), and marked to run in the process.
std::vector<std::string> CaseEnvironment() {
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string v = *e;
        const std::string key = v.substr(0, v.find('='));
        if (key == "LD_PRELOAD" || key == "QAVO_SIM_SHIM" || key == "QAVO_SIM_DESC" ||
            key == "QAVO_SIM_DIR" || key == kInProcess)
            continue;
        env.push_back(v);
    }
    env.push_back(std::string(kInProcess) + "=1");
    return env;
}

unsigned Jobs() {
    const char *j = getenv("QAVO_JOBS");
    const long n = j ? strtol(j, nullptr, 10) : 0;
    if (n > 0) return static_cast<unsigned>(n);
    const unsigned cpus = std::thread::hardware_concurrency();
    return cpus ? cpus : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (!qtest::InAppliance()) {
        fprintf(stderr,
                "%s: refuses to run outside the appliance root; "
                "run it through sim/appliance or ctest\n",
                argv[0]);
        return 77;
    }
    const std::vector<std::string> given(argv + 1, argv + argc);
    testing::InitGoogleTest(&argc, argv);
    const char *in_process = getenv(kInProcess);
    if ((in_process && strcmp(in_process, "1") == 0) || GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();

    // One case named whole (as ctest names it): no listing needed.
    const std::string filter = GTEST_FLAG_GET(filter);
    if (filter.find_first_of("*?:-") == std::string::npos) return RUN_ALL_TESTS();

    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
        perror("readlink /proc/self/exe");
        return 1;
    }
    self[n] = '\0';
    std::vector<std::string> env = CaseEnvironment();
    std::vector<std::string> list = {self, "--gtest_list_tests"};
    list.insert(list.end(), given.begin(), given.end());
    const Outcome listed = Run(list, env);
    if (listed.status != 0) {
        fprintf(stderr, "%s: cannot list the cases:\n%s", argv[0], listed.output.c_str());
        return 1;
    }
    std::vector<std::string> cases;
    for (const auto &c : ListedCases(listed.output))
        if (GTEST_FLAG_GET(also_run_disabled_tests) || c.find("DISABLED_") == std::string::npos)
            cases.push_back(c);
    if (cases.size() <= 1) return RUN_ALL_TESTS();

    // Each case: the launcher ctest uses, with this root's stand-ins.
    std::vector<std::string> prefix = {qtest::SourceDir() + "/sim/appliance", "--build",
                                       qtest::BuildDir()};
    std::istringstream standins(getenv("QAVO_STANDIN_TARGETS") ? getenv("QAVO_STANDIN_TARGETS")
                                                               : "");
    for (std::string t; standins >> t;) {
        prefix.push_back("--standin");
        prefix.push_back(t);
    }
    prefix.push_back("--");
    prefix.push_back(self);
    // The arguments as given but the filter (one case each) and a report
    // file (which each case would write over).
    std::vector<std::string> args;
    for (const auto &a : given) {
        if (IsFlag(a, "output"))
            fprintf(stderr,
                    "%s: %s not written: each case would write over it (%s=1 runs the "
                    "cases in one process, which writes it)\n",
                    argv[0], a.c_str(), kInProcess);
        else if (!IsFlag(a, "filter"))
            args.push_back(a);
    }
    return CaseRunner(prefix, args, env)
        .RunAll(cases, std::min<unsigned>(Jobs(), static_cast<unsigned>(cases.size())));
}
