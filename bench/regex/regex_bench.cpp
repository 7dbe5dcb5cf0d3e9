// Time of one search of the lesson pattern over a course page of about 5 MB with 2000 lessons:
// through RegexObject, and through a bare PCRE2 loop that either checks the subject's UTF-8 at
// every match or only at the first one. Then the time of one search over a page of 8 MiB whose
// one line, first or last, makes a backtracking pattern run into the engine's limits.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <benchmark/benchmark.h>
#include <pcre2.h>

#include <string>

#include "regex/regex_object.h"

namespace {

const std::string kPattern =
    "<div class=\"p_left\">(.+?)</div>[^.]+<span class=\"\">(.+?)</span>[^.]+href=\""
    "(http://www.kestrova.example.+html)\" ";

const std::string& CoursePage() {
  static const std::string page = [] {
    std::string filler;
    while (filler.size() < 2400) {
      filler += "本课程介绍数据结构与算法的基础知识. Each lesson has notes and exercises. ";
    }
    std::string text = "<html><body>\r\n";
    for (int i = 1; i <= 2000; ++i) {
      const std::string n = std::to_string(i);
      text += "<li>\r\n  <div class=\"p_left\">第" + n +
              "课</div>\r\n  <div><span class=\"\">课时 " + n +
              "</span></div>\r\n  <a href=\"http://www.kestrova.example/lesson/6021-" + n +
              ".html\" target=\"_blank\">观看</a>\r\n</li>\r\n<p>" + filler + "</p>\r\n";
    }
    return text + "</body></html>\r\n";
  }();
  return page;
}

void RegexObjectSearch(benchmark::State& state) {
  const std::string& page = CoursePage();
  for (auto _ : state) {
    kestrova::RegexObject regex;
    regex.Create(kPattern, page);
    if (regex.MatchCount() != 2000) state.SkipWithError("wrong match count");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(RegexObjectSearch)->Unit(benchmark::kMillisecond);

// Argument 1: the subject's UTF-8 is checked at every match; 0: only at the first.
void BarePcre2Search(benchmark::State& state) {
  const bool checkEveryMatch = state.range(0) != 0;
  const std::string& page = CoursePage();
  int error = 0;
  PCRE2_SIZE errorOffset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern.data()), kPattern.size(),
                    PCRE2_UTF | PCRE2_CASELESS | PCRE2_MULTILINE, &error, &errorOffset, nullptr);
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  for (auto _ : state) {
    int matches = 0;
    PCRE2_SIZE start = 0;
    uint32_t options = 0;
    while (pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(page.data()), page.size(), start, options,
                       data, nullptr) > 0) {
      ++matches;
      start = pcre2_get_ovector_pointer(data)[1];
      if (!checkEveryMatch) options = PCRE2_NO_UTF_CHECK;
    }
    if (matches != 2000) state.SkipWithError("wrong match count");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
  pcre2_match_data_free(data);
  pcre2_code_free(code);
}
BENCHMARK(BarePcre2Search)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A page of 8 MiB of ordinary lines ending in the one match of `(a+)+b`; argument 0: no hostile
// line, 1: a hostile line (a run of a's without a b, on which the pattern backtracks without end)
// first, 2: the hostile line last, right before the match.
const std::string& HostilePage(int where) {
  static const std::string lines = [] {
    const std::string line =
        "<div class=\"lesson\">some text of a course page, nothing to find</div>\n";
    std::string text;
    while (text.size() < 8u * 1024 * 1024) text += line;
    return text;
  }();
  static const std::string hostile = std::string(40, 'a') + "\n";
  static const std::string pages[] = {lines + "aab\n", hostile + lines + "aab\n",
                                      lines + hostile + "aab\n"};
  return pages[where];
}

void HostileLineSearch(benchmark::State& state) {
  const std::string& page = HostilePage(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    kestrova::RegexObject regex;
    regex.Create("(a+)+b", page);
    if (regex.MatchCount() != 1 || regex.MatchText(1) != "aab") {
      state.SkipWithError("wrong matches");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(HostileLineSearch)
    ->ArgName("hostile")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace
