// Time of one search of the lesson pattern over a course page of about 5 MB with 2000 lessons:
// through RegexObject, and through a bare PCRE2 loop that either checks the subject's UTF-8 at
// every match or only at the first one.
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

}  // namespace
