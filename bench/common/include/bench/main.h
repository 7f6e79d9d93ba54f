// The main of a benchmark program: --help says what the program measures
// before the library's own options, and the exit status says whether every
// benchmark ran (1 when one of them reported an error, as a benchmark that
// could not set itself up does).
#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace kcap::bench {

namespace detail {

inline const char*& helpText()
{
    static const char* text = "";
    return text;
}

inline void printHelp()
{
    std::fputs(helpText(), stdout);
    std::fputs("\nOptions of the benchmark library:\n", stdout);
    benchmark::PrintDefaultHelp();
}

// A report of the library's kinds that notes every run ended in an error.
template <class Base>
class ErrorNoting : public Base {
public:
    using Base::Base;
    void ReportRuns(const std::vector<benchmark::BenchmarkReporter::Run>& runs) override
    {
        for (const auto& r : runs)
            errors_ += r.error_occurred ? 1 : 0;
        Base::ReportRuns(runs);
    }
    int errors() const { return errors_; }

private:
    int errors_ = 0;
};

// The format --benchmark_format asks for ("console" when none).
inline std::string& format()
{
    static std::string f = "console";
    return f;
}

template <class Reporter>
int runWith(Reporter& reporter)
{
    const size_t ran = benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (ran == 0) {
        std::fprintf(stderr, "no benchmark matches the filter\n");
        return 2;
    }
    if (reporter.errors() > 0) {
        std::fprintf(stderr, "%d benchmark(s) reported an error\n", reporter.errors());
        return 1;
    }
    return 0;
}

}  // namespace detail

// Parses the command line; --help prints help and the library's options and
// ends the program. false when an argument is not understood.
inline bool initialize(int* argc, char** argv, const char* help)
{
    detail::helpText() = help;
    for (int i = 1; i < *argc; ++i)
        if (std::strncmp(argv[i], "--benchmark_format=", 19) == 0)
            detail::format() = argv[i] + 19;
    benchmark::Initialize(argc, argv, &detail::printHelp);
    return !benchmark::ReportUnrecognizedArguments(*argc, argv);
}

// Runs the selected benchmarks, reported in the format asked for: 0 when all
// of them ran, 1 when one reported an error, 2 when none was selected.
inline int runAll()
{
    if (detail::format() == "json") {
        detail::ErrorNoting<benchmark::JSONReporter> r;
        return detail::runWith(r);
    }
    // Colours on a terminal only, as the library's own report.
    detail::ErrorNoting<benchmark::ConsoleReporter> r(::isatty(::fileno(stdout)) ? benchmark::ConsoleReporter::OO_Color
                                                                                  : benchmark::ConsoleReporter::OO_None);
    return detail::runWith(r);
}

}  // namespace kcap::bench
