#include "site_imitation.h"

#include <httplib.h>
#include <iconv.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "site_catalogue.h"
#include "site_tls.h"

namespace kestrova::imitation {
namespace {

using httplib::Request;
using httplib::Response;

// Every server binds only to this address, and every address the pages hand out uses it with the
// bound port.
constexpr std::string_view kLoopback = "127.0.0.1";

// The passport's two requests, exactly as the site's own login page sends them.
constexpr std::string_view kTokenTarget =
    "/v2/api/?getapi&tpl=eduol&apiver=v3&tt=1424522459700&class=login&logintype=basicLogin"
    "&callback=qv__cbs__wlwp8f";
constexpr std::string_view kLoginTarget = "/v2/api/?login";
// Compared with the whole target, so the course list answers only this exact query with its
// parameters in this order.
constexpr std::string_view kStudentCourseTarget = "/?mod=student&act=course";
// The r parameter that an order request must carry, compared as text.
constexpr std::string_view kOrderSalt = "0.20283602667041123";

// The login form's fields, in the order the passport insists on.
constexpr std::array<std::string_view, 22> kLoginFields = {
    "staticpage", "charset",    "token",    "tpl",      "subpro",     "apiver",    "tt",
    "codestring", "safeflg",    "u",        "isPhone",  "quick_user", "logintype", "logLoginType",
    "idc",        "loginmerge", "username", "password", "verifycode", "mem_pass",  "ppui_logintime",
    "callback"};

// The passport's answer codes. Only 0 means signed in; no other code starts with 0.
constexpr int kErrWrongPassword = 4;
constexpr int kErrBadToken = 6;
constexpr int kErrFrozen = 17;
// The answer for any form that breaks the field order, the encoding or one of the fixed values.
constexpr int kErrBadForm = 100027;

// The videos' fixed Last-Modified date. An If-Range equal to it, like one equal to the ETag, lets
// a Range be honoured.
constexpr std::string_view kLastModified = "Mon, 02 Mar 2015 08:00:00 GMT";

// Two lower-case hex digits per byte.
std::string Hex(const unsigned char* bytes, size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * count);
  for (size_t i = 0; i < count; ++i) {
    // The high nibble comes first, then the low one, so the byte 0x3A becomes "3a".
    hex.push_back(kDigits[bytes[i] >> 4]);
    hex.push_back(kDigits[bytes[i] & 15]);
  }
  return hex;
}

// Gives 2 * bytes hex characters; these serve as the PPID, the tokens and the session ids.
std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> random(bytes);
  RAND_bytes(random.data(), static_cast<int>(random.size()));
  return Hex(random.data(), random.size());
}

std::string Base64(std::string_view bytes) {
  // Leaves room for the encoded text plus the terminating zero that EVP_EncodeBlock writes.
  // Example: 10 bytes encode to 16 characters, the buffer holds 17, and the resize drops the zero.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(length));
  return out;
}

// HMAC-SHA-256 of text under key, as 64 hex characters. It signs the video paths, and VideoFile
// accepts an address only with the signature made from the running key.
std::string HmacHex(std::string_view key, std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &length);
  return Hex(digest, length);
}

// Converts the old course page to GBK; if the converter cannot be opened, the text is returned
// unchanged.
std::string ToGbk(std::string_view utf8) {
  iconv_t converter = iconv_open("GBK", "UTF-8");
  if (converter == reinterpret_cast<iconv_t>(-1)) return std::string(utf8);
  std::string in(utf8);
  std::string out(in.size() * 2 + 16, '\0');
  char* inPtr = in.data();
  size_t inLeft = in.size();
  char* outPtr = out.data();
  size_t outLeft = out.size();
  iconv(converter, &inPtr, &inLeft, &outPtr, &outLeft);
  iconv_close(converter);
  // outLeft is the part of the buffer that iconv did not fill, so the resize keeps exactly the
  // converted bytes.
  out.resize(out.size() - outLeft);
  return out;
}

// Upper-case only, so "%2f" makes DecodeStrict refuse the value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case digits are not what the form's encoding writes
}

// Decodes a form value that must be URL-encoded: letters, digits, ".", "-" and "_" as they are,
// every other byte "%" and two capital hex digits. Nothing when the value breaks that rule.
std::optional<std::string> DecodeStrict(std::string_view value) {
  std::string decoded;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
    if (plain) {
      decoded.push_back(c);
      continue;
    }
    // Any other byte, "+" for a blank included, or a "%" without two characters after it, makes
    // the whole value invalid.
    if (c != '%' || i + 2 >= value.size()) return std::nullopt;
    const int high = HexValue(value[i + 1]);
    const int low = HexValue(value[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // Example: "%41" gives 4 * 16 + 1 = 65, the letter A; "kx%26a" decodes to "kx&a".
    decoded.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return decoded;
}

// The value of one cookie in a Cookie header; empty when it is not there.
std::string CookieValue(const Request& request, std::string_view name) {
  // Entries are split at ";" and their leading blanks dropped. The first entry whose name matches
  // wins, and entries without "=" are skipped. Example: "a=1; KSID=ff" with the name KSID gives
  // "ff".
  const std::string header = request.get_header_value("Cookie");
  size_t at = 0;
  while (at < header.size()) {
    size_t end = header.find(';', at);
    if (end == std::string::npos) end = header.size();
    std::string_view entry = std::string_view(header).substr(at, end - at);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    const size_t equals = entry.find('=');
    if (equals != std::string_view::npos && entry.substr(0, equals) == name) {
      return std::string(entry.substr(equals + 1));
    }
    at = end + 1;
  }
  return {};
}

void SetPage(Response& response, const std::string& html) {
  response.set_content(html, "text/html; charset=utf-8");
}

void AddCookie(Response& response, const std::string& line) {
  // Each emplace into the header multimap adds its own line, so one cookie can be sent twice, as
  // RedirectAnswer does.
  response.headers.emplace("Set-Cookie", line);
}

std::string PageHead(std::string_view title) {
  // The title is inserted as it is, with no HTML escaping.
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + std::string(title) +
         "</title></head>\n<body>\n";
}

}  // namespace

// Everything the four servers share. The handlers reach it through a raw pointer captured in
// Start, while SiteImitation holds it through a shared_ptr.
struct SiteImitation::State {
  explicit State(ImitationOptions given) : options(std::move(given)) {}

  ImitationOptions options;
  // The key that signs video addresses: taken from the options, else from the state file, else
  // made at random in Start.
  std::string signKey;
  std::unique_ptr<RuntimeCertificates> certificates;
  std::unique_ptr<httplib::SSLServer> passport;
  std::unique_ptr<httplib::Server> sitePassport;
  std::unique_ptr<httplib::Server> main;
  std::unique_ptr<httplib::Server> video;
  // The bound ports in the order passport, site passport, main, video; Host(i) and the public port
  // getters use the same order.
  std::array<int, 4> ports{};
  std::vector<std::thread> threads;
  std::filesystem::path caFile;

  // stopping, stopMutex and stopSignal together let Stop wake any video transfer that is sleeping
  // for the throttle.
  std::atomic<bool> stopping{false};
  std::mutex stopMutex;
  std::condition_variable stopSignal;

  // Guards the fields below it, apart from stateFileMutex; it is mutable so that const lookups can
  // lock it.
  mutable std::mutex mutex;
  std::vector<SeenRequest> requests;
  std::string lastLoginForm;
  std::map<std::string, std::string> tokens;       // token -> the PPID cookie it was issued with
  std::map<std::string, size_t> passportSessions;  // PSESS -> account
  std::map<std::string, size_t> siteSessions;      // KSID -> account
  // Indexed like Accounts(). Start fills it from each account's starting list before the state
  // file adds to it.
  std::vector<std::set<std::string>> joined;       // per account: sids
  // Counts course list visits across all accounts; each visit's number goes out as the klist
  // cookie.
  int listVisits = 0;
  std::mutex stateFileMutex;  // one writer of the state file at a time

  // The state file's lines: "key", "session" and "joined", fields separated by tabs.
  void LoadStateFile() {
    // A missing file simply yields no lines, so the starting state stands.
    std::ifstream in(options.stateFile, std::ios::binary);
    const auto& accounts = Accounts();
    const auto accountIndex = [&](const std::string& name) -> std::optional<size_t> {
      for (size_t i = 0; i < accounts.size(); ++i) {
        if (accounts[i].name == name) return i;
      }
      return std::nullopt;
    };
    std::string line;
    std::lock_guard lock(mutex);
    while (std::getline(in, line)) {
      std::vector<std::string> fields;
      // Splits at every tab, keeping empty fields. A line without tabs gives one field, and
      // "session\tabc\tstudent" gives three.
      for (size_t start = 0;;) {
        const size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
      }
      if (fields.size() == 2 && fields[0] == "key" && !fields[1].empty()) {
        // A stored key is used only when the options gave none; Start has already copied the
        // option's key into signKey.
        if (options.signKey.empty()) signKey = fields[1];
      } else if (fields.size() == 3 && fields[0] == "session") {
        // Lines naming an unknown account are skipped. A session line maps the session id to the
        // account's index in Accounts().
        if (const auto account = accountIndex(fields[2])) siteSessions[fields[1]] = *account;
      } else if (fields.size() == 3 && fields[0] == "joined") {
        if (const auto account = accountIndex(fields[1])) joined[*account].insert(fields[2]);
      }
    }
  }

  // Written to a temporary file beside it, then renamed over it: a reader never sees half.
  bool SaveStateFile() {
    // Returns true when no file is set. The text is built under mutex, but the disk write holds
    // only stateFileMutex, so handlers are not held up by it while two saves still cannot
    // interleave. stateFileMutex is taken before mutex here. Example: "s.txt" is written as
    // "s.txt.new" and then renamed.
    if (options.stateFile.empty()) return true;
    std::lock_guard fileLock(stateFileMutex);
    std::string text;
    {
      std::lock_guard lock(mutex);
      const auto& accounts = Accounts();
      text += "key\t" + signKey + "\n";
      for (const auto& [session, account] : siteSessions) {
        text += "session\t" + session + "\t" + accounts[account].name + "\n";
      }
      for (size_t account = 0; account < joined.size(); ++account) {
        for (const std::string& sid : joined[account]) {
          text += "joined\t" + accounts[account].name + "\t" + sid + "\n";
        }
      }
    }
    std::filesystem::path temporary = options.stateFile;
    temporary += ".new";
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out << text;
      // A failed write returns false and leaves the previous file as it was.
      if (!out.flush()) return false;
    }
    std::error_code error;
    std::filesystem::rename(temporary, options.stateFile, error);
    return !error;
  }

  std::string Host(size_t which) const {
    return std::string(kLoopback) + ":" + std::to_string(ports[which]);
  }
  std::string Home() const { return "http://" + Host(2) + "/"; }
  std::string HomeWithoutSlash() const { return "http://" + Host(2); }

  void Record(const char* host, const Request& request) {
    // Called from every server's pre-routing handler, so each request, routed or not, is kept in
    // arrival order with the name of the host that got it.
    std::lock_guard lock(mutex);
    requests.push_back({host, request.method, request.target, request.get_header_value("Cookie")});
  }

  // The account of the site session the request's cookies name.
  std::optional<size_t> SiteAccount(const Request& request) const {
    // The cookie is read outside the lock. An empty or unknown KSID means not signed in.
    const std::string ksid = CookieValue(request, "KSID");
    std::lock_guard lock(mutex);
    const auto found = siteSessions.find(ksid);
    if (ksid.empty() || found == siteSessions.end()) return std::nullopt;
    return found->second;
  }

  bool HasJoined(size_t account, const CourseData& course) const {
    std::lock_guard lock(mutex);
    // account must index joined, which every result of SiteAccount does.
    return joined[account].count(course.sid) > 0;
  }

  // Example: the key "2300001-2" gives "/v/2300001-2.flv", the path the video host's route
  // matches.
  std::string VideoPath(std::string_view key) const { return "/v/" + std::string(key) + ".flv"; }
  std::string VideoAddress(std::string_view key) const {
    const std::string path = VideoPath(key);
    // The signature covers the path only, not the host or port. An address therefore stays valid
    // across restarts as long as the state file keeps the same key.
    return "http://" + Host(3) + path + "?sign=" + HmacHex(signKey, path);
  }

  // ---- The passport service ----

  void TokenAnswer(const Request& request, Response& response) {
    // Only the exact target, query included, gets a token; any other GET under /v2/api/ answers
    // 404.
    if (request.target != kTokenTarget) {
      response.status = 404;
      return;
    }
    // Each request gets a fresh PPID cookie and token. The token is remembered with its PPID, so
    // the login must come back carrying that same cookie.
    const std::string ppid = RandomHex(8);
    const std::string token = RandomHex(16);
    {
      std::lock_guard lock(mutex);
      tokens[token] = ppid;
    }
    AddCookie(response, "PPID=" + ppid + "; path=/; secure");
    response.set_content(
        "qv__cbs__wlwp8f({\"errInfo\":{ \"no\": \"0\" }, \"data\": { "
        "\"rememberedUserName\" : \"\", \"codeString\" : \"\", \"token\" : \"" +
            token + "\", \"cookie\" : \"1\" }})",
        "text/javascript; charset=utf-8");
  }

  // Checks the login form field by field; the account on success, an answer code otherwise.
  int CheckLoginForm(const Request& request, size_t* account) {
    // Splits the body at "&" into names and strictly decoded values; a piece without "=" or a
    // badly encoded value fails the whole form. The loop runs while at <= size, so an empty body
    // or a trailing "&" yields an empty piece, which has no "=" and fails.
    std::vector<std::pair<std::string, std::string>> fields;
    const std::string& body = request.body;
    for (size_t at = 0; at <= body.size();) {
      size_t end = body.find('&', at);
      if (end == std::string::npos) end = body.size();
      const std::string piece = body.substr(at, end - at);
      const size_t equals = piece.find('=');
      if (equals == std::string::npos) return kErrBadForm;
      const auto value = DecodeStrict(std::string_view(piece).substr(equals + 1));
      if (!value) return kErrBadForm;
      fields.emplace_back(piece.substr(0, equals), *value);
      at = end + 1;
    }
    // Exactly the 22 fields, in kLoginFields order; names are compared as sent, not decoded.
    if (fields.size() != kLoginFields.size()) return kErrBadForm;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].first != kLoginFields[i]) return kErrBadForm;
    }
    const auto value = [&](size_t index) -> const std::string& { return fields[index].second; };
    // Expected decoded values by field index. Fields 2, 16 and 17 (token, user name and password)
    // are checked below instead. Fields 0 and 9 depend on this run's ports, and field 9 embeds the
    // base64 form of the main host's home address.
    const std::map<size_t, std::string> fixed = {
        {0, "http://" + Host(1) + "/v3Jump.html"},
        {1, "UTF-8"},
        {3, "eduol"},
        {4, ""},
        {5, "v3"},
        {6, "1424522572454"},
        {7, ""},
        {8, "0"},
        {9, "http://" + Host(1) + "/api/redirect/ret/" + Base64(Home())},
        {10, "false"},
        {11, "0"},
        {12, "basicLogin"},
        {13, "pc_loginBasic"},
        {14, ""},
        {15, "true"},
        {18, ""},
        {19, "on"},
        {20, "112754"},
        {21, "parent.qv__pcbs__72zqhs"}};
    for (const auto& [index, expected] : fixed) {
      if (value(index) != expected) return kErrBadForm;
    }
    {
      std::lock_guard lock(mutex);
      // The token must have been issued, and with the PPID cookie this request carries. It is
      // erased before the password is checked, so each token serves one attempt, whatever its
      // outcome.
      const auto issued = tokens.find(value(2));
      if (value(2).empty() || issued == tokens.end() ||
          issued->second != CookieValue(request, "PPID")) {
        return kErrBadToken;
      }
      tokens.erase(issued);
    }
    // An unknown name and a wrong password give the same code. Because the frozen check comes
    // after the password, a frozen account with a wrong password gets 4, not 17.
    const auto& accounts = Accounts();
    for (size_t i = 0; i < accounts.size(); ++i) {
      if (accounts[i].name != value(16)) continue;
      if (accounts[i].password != value(17)) return kErrWrongPassword;
      if (accounts[i].frozen) return kErrFrozen;
      *account = i;
      return 0;
    }
    return kErrWrongPassword;
  }

  void LoginAnswer(const Request& request, Response& response) {
    if (request.target != kLoginTarget) {
      response.status = 404;
      return;
    }
    {
      std::lock_guard lock(mutex);
      // Stored before any check, so LastLoginForm shows even a refused attempt.
      lastLoginForm = request.body;
    }
    size_t account = 0;
    const int code = CheckLoginForm(request, &account);
    if (code == 0) {
      // Success opens a passport session for the account, sent as the PSESS cookie that the site
      // passport's redirect reads.
      const std::string session = RandomHex(16);
      {
        std::lock_guard lock(mutex);
        passportSessions[session] = account;
      }
      AddCookie(response, "PSESS=" + session + "; path=/; secure; HttpOnly");
      AddCookie(response, "PTOKEN=" + RandomHex(8) + "; path=/; secure");
    } else {
      AddCookie(response, "PTRY=1; path=/; secure");
    }
    // Whatever the outcome, the page's script jumps to the site passport's v3Jump.html with err_no
    // set to the code. The client learns the result only from that number and the cookies.
    const std::string jump = "http://" + Host(1) + "/v3Jump.html";
    response.set_content(
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"></head><body>\n"
        "<script type=\"text/javascript\">\nvar href = \"" +
            jump + "?\";\nvar url = href + \"err_no=" + std::to_string(code) +
            "&callback=parent.qv__pcbs__72zqhs&codeString=&tpl=eduol\";\n"
            "window.location.replace(url);\n</script>\n</body></html>\n",
        "text/html; charset=utf-8");
  }

  // ---- The site's passport host ----

  void RedirectAnswer(const Request& request, Response& response) {
    // Only the redirect back to this run's main home is served; its base64 text changes with the
    // main port.
    const std::string expected = "/api/redirect/ret/" + Base64(Home());
    if (request.target != expected) {
      response.status = 404;
      return;
    }
    const std::string psess = CookieValue(request, "PSESS");
    std::optional<size_t> account;
    {
      std::lock_guard lock(mutex);
      const auto found = passportSessions.find(psess);
      if (!psess.empty() && found != passportSessions.end()) account = found->second;
    }
    response.status = 302;
    // Without a known PSESS cookie, the client is sent back to the passport's login.
    if (!account) {
      response.set_header("Location", "https://" + Host(0) + "/v2/?login");
      return;
    }
    const std::string session = RandomHex(16);
    {
      std::lock_guard lock(mutex);
      siteSessions[session] = *account;
    }
    // Saved so that the new site session outlives a restart when a state file is set.
    SaveStateFile();
    // The cookies the real site sets: the session, a deleted one, one set twice and one whose
    // value holds a blank.
    AddCookie(response, "KSID=" + session + "; path=/; HttpOnly");
    AddCookie(response, "KSTATE=deleted; expires=Thu, 01-Jan-1970 00:00:01 GMT; path=/");
    AddCookie(response, "lang=zh-cn; path=/");
    AddCookie(response, "lang=zh-cn; path=/");
    AddCookie(response, "note=hello world; path=/");
    response.set_header("Location", Home());
  }

  // ---- The site's main host ----

  void MainRoot(const Request& request, Response& response) {
    // The order query is recognised by its mod parameter wherever it appears, while the course
    // list needs the exact target.
    if (request.get_param_value("mod") == "order") {
      OrderAnswer(request, response);
    } else if (request.target == kStudentCourseTarget) {
      StudentCourses(request, response);
    } else {
      SetPage(response, PageHead("Kestrova") + "<h1>Kestrova</h1>\n</body></html>\n");
    }
  }

  void StudentCourses(const Request& request, Response& response) {
    const std::optional<size_t> account = SiteAccount(request);
    if (!account) {
      SetPage(response, PageHead("登录-Kestrova") + "<p>请先登录</p>\n</body></html>\n");
      return;
    }
    int visit = 0;
    {
      std::lock_guard lock(mutex);
      // Incremented under the lock, so concurrent visits each get a number of their own.
      visit = ++listVisits;
    }
    AddCookie(response, "klist=" + std::to_string(visit) + "; path=/");
    std::string html = PageHead("我的课程-Kestrova") + "<div class=\"course-list\">\n";
    // Courses appear in catalogue order, not in the order they were joined.
    for (const CourseData& course : Courses()) {
      if (!HasJoined(*account, course)) continue;
      // The course name goes into the page as raw UTF-8, "&" included, in both the title attribute
      // and the link text.
      html += "<div class=\"course\"><a title=\"" + course.name + "\" href=\"" +
              HomeWithoutSlash() + course.PagePath() + "\">" + course.name + "</a></div>\n";
    }
    html += "</div>\n</body></html>\n";
    SetPage(response, html);
  }

  void OrderAnswer(const Request& request, Response& response) {
    const auto json = [&](std::string_view code, std::string_view message) {
      response.set_content(
          "{\"code\":\"" + std::string(code) + "\",\"msg\":\"" + std::string(message) + "\"}",
          "application/json; charset=utf-8");
    };
    // Every outcome answers 200 with a JSON code, and only "0" joins. The checks run in this
    // order: parameters, session, course, already joined, paid.
    if (request.get_param_value("act") != "create" || request.get_param_value("do") != "freebuy" ||
        request.get_param_value("r") != kOrderSalt) {
      json("400", "bad request");
      return;
    }
    const std::optional<size_t> account = SiteAccount(request);
    if (!account) {
      json("-1", "not signed in");
      return;
    }
    const CourseData* course =
        FindCourse(request.get_param_value("sid"), request.get_param_value("courseid"));
    if (!course) {
      json("404", "no such course");
      return;
    }
    // Checked before the kind, so a paid course that is already joined answers 2, not 3.
    if (HasJoined(*account, *course)) {
      json("2", "already joined");
      return;
    }
    if (course->kind == CourseKind::kPaid) {
      json("3", "not free");
      return;
    }
    {
      std::lock_guard lock(mutex);
      joined[*account].insert(course->sid);
    }
    // Saved so that the join outlives a restart when a state file is set.
    SaveStateFile();
    json("0", "ok");
  }

  // The course page at /<sid>-<id>.html, or at /c/<sid>-<id>.html for a moved course.
  void CoursePage(const Request& request, Response& response, bool moved) {
    // matches[1] and matches[2] are the sid and course id captured by the route.
    const CourseData* course = FindCourse(request.matches[1].str(), request.matches[2].str());
    // A moved course asked for at its listed address gets 301 to "/c" plus the same path. An
    // unmoved course asked for under /c/, or an unknown one, gets 404.
    if (!course || moved != (course->page == CoursePage::kMovedUtf8)) {
      if (course && !moved) {
        response.status = 301;
        response.set_header("Location", HomeWithoutSlash() + "/c" + course->PagePath());
        return;
      }
      response.status = 404;
      return;
    }
    const std::optional<size_t> account = SiteAccount(request);
    // Not signed in and not joined give the same page, with status 200.
    if (!account || !HasJoined(*account, *course)) {
      SetPage(response, PageHead(course->name + "-Kestrova") +
                            "<p>请先登录并加入课程</p>\n"
                            "</body></html>\n");
      return;
    }
    // The kcourse cookie is set only when the lesson list is shown.
    AddCookie(response, "kcourse=" + course->sid + "; path=/");
    if (course->page == CoursePage::kGbkOld) {
      // The page is built as UTF-8 and converted as a whole.
      response.set_content(ToGbk(OldTemplate(*course)), "text/html; charset=gbk");
      return;
    }
    std::string html = PageHead(course->name + "-Kestrova") + "<h1>" + course->name +
                       "</h1>\n<ul class=\"lessons\">\n";
    for (size_t i = 0; i < course->lessons.size(); ++i) {
      const LessonData& lesson = course->lessons[i];
      // Lesson numbers in the links are 1-based: the first lesson of 2300001 links to
      // /lesson/2300001-1.html.
      html += "<li>\n<div class=\"p_left\">" + lesson.part + "</div>\n<span class=\"\">" +
              lesson.name + "</span>\n<a href=\"" + HomeWithoutSlash() + "/lesson/" +
              course->LessonKey(i + 1) + ".html\" class=\"play\">播放</a>\n</li>\n";
    }
    html += "</ul>\n</body></html>\n";
    SetPage(response, html);
  }

  // The old template: upper-case tags in a table, no "utf-8" anywhere.
  std::string OldTemplate(const CourseData& course) const {
    // Lines here end in CRLF, unlike the UTF-8 template.
    std::string html =
        "<HTML><HEAD><META http-equiv=\"Content-Type\" content=\"text/html; charset=gbk\">"
        "<TITLE>" +
        course.name + "</TITLE></HEAD>\r\n<BODY>\r\n<TABLE>\r\n";
    for (size_t i = 0; i < course.lessons.size(); ++i) {
      const LessonData& lesson = course.lessons[i];
      html += "<TR><TD><DIV class=\"p_left\">" + lesson.part +
              "</DIV></TD>\r\n<TD><SPAN class=\"\">" + lesson.name +
              "</SPAN></TD>\r\n<TD><A href=\"" + HomeWithoutSlash() + "/lesson/" +
              course.LessonKey(i + 1) + ".html\" target=\"_blank\">观看</A></TD></TR>\r\n";
    }
    html += "</TABLE>\r\n</BODY></HTML>\r\n";
    return html;
  }

  // The lesson the path's first group names; false, with a 404, when it names none.
  static bool MatchedLesson(const Request& request, Response& response, const CourseData** course,
                            size_t* number) {
    // Static because it needs no state, only the route's first group.
    if (FindLesson(request.matches[1].str(), course, number)) return true;
    response.status = 404;
    return false;
  }

  void LessonPage(const Request& request, Response& response) {
    const CourseData* course = nullptr;
    size_t number = 0;
    if (!MatchedLesson(request, response, &course, &number)) return;
    // MatchedLesson guarantees that number is between 1 and the lesson count, so number - 1 is a
    // valid index.
    const LessonData& lesson = course->lessons[number - 1];
    const std::optional<size_t> account = SiteAccount(request);
    std::string script = "var vlist = [];";
    // The video appears only for a signed-in member of the course whose lesson has an identifier;
    // otherwise vlist stays empty. The entry is relative, for example "getvideo/2300001-2".
    if (account && HasJoined(*account, *course) && lesson.lookup != VideoLookup::kNoIdentifier) {
      script = "var vlist = ['getvideo/" + course->LessonKey(number) + "'];";
    }
    SetPage(response, PageHead(lesson.part + " " + lesson.name) +
                          "<div id=\"player\"></div>\n<script type=\"text/javascript\">\n" +
                          script + "\nplayer.load(vlist);\n</script>\n</body></html>\n");
  }

  void VideoLookupAnswer(const Request& request, Response& response) {
    const CourseData* course = nullptr;
    size_t number = 0;
    if (!MatchedLesson(request, response, &course, &number)) return;
    const std::optional<size_t> account = SiteAccount(request);
    // Only the membership is checked here. A lesson without an identifier still gets a redirect
    // below, and the video host answers 404 for it.
    if (!account || !HasJoined(*account, *course)) {
      response.status = 403;
      SetPage(response, PageHead("403") + "</body></html>\n");
      return;
    }
    // Answers 200 with a page and no Location, as the catalogue sets for this lesson.
    if (course->lessons[number - 1].lookup == VideoLookup::kAnswerWithoutLocation) {
      SetPage(response, PageHead("视频") + "<p>视频转码中</p>\n</body></html>\n");
      return;
    }
    response.status = 302;
    response.set_header("Location", VideoAddress(course->LessonKey(number)));
  }

  // ---- The video host ----

  void VideoFile(const Request& request, Response& response) {
    // The ranges are answered here, not by the server library.
    const_cast<Request&>(request).ranges.clear();
    // key is the route's lesson key; it both finds the lesson and rebuilds the path whose
    // signature is checked.
    const std::string key = request.matches[1].str();
    const CourseData* course = nullptr;
    size_t number = 0;
    if (!MatchedLesson(request, response, &course, &number)) return;
    if (course->lessons[number - 1].lookup == VideoLookup::kNoIdentifier) {
      response.status = 404;
      return;
    }
    // sign must equal the HMAC of "/v/<key>.flv" under this run's key. An address signed with
    // another key, or with no sign, answers 403.
    if (request.get_param_value("sign") != HmacHex(signKey, VideoPath(key))) {
      response.status = 403;
      response.set_content("signature refused\n", "text/plain");
      return;
    }
    const LessonData& lesson = course->lessons[number - 1];
    const std::int64_t size = lesson.videoSize;
    // Example: seed 2300001001 and size 3145728 give the ETag "2300001001-3145728", quotes
    // included. It changes only if the catalogue does.
    const std::string etag = "\"" + std::to_string(lesson.seed) + "-" + std::to_string(size) + "\"";
    response.set_header("ETag", etag);
    response.set_header("Last-Modified", std::string(kLastModified));
    response.set_header("Accept-Ranges", "bytes");

    std::int64_t first = 0;
    std::int64_t last = size - 1;
    bool partial = false;
    const std::string range = request.get_header_value("Range");
    const std::string ifRange = request.get_header_value("If-Range");
    // When If-Range names neither the ETag nor the Last-Modified date, the Range is ignored and
    // the whole file is sent with 200.
    const bool rangeApplies =
        !range.empty() && (ifRange.empty() || ifRange == etag || ifRange == kLastModified);
    // Only a single "bytes=" range is handled. A list with commas, another unit or a span without
    // "-" falls back to the whole file.
    if (rangeApplies && range.rfind("bytes=", 0) == 0 && range.find(',') == std::string::npos) {
      const std::string span = range.substr(6);
      const size_t dash = span.find('-');
      if (dash != std::string::npos) {
        const std::string from = span.substr(0, dash);
        const std::string to = span.substr(dash + 1);
        // A suffix range: "bytes=-500" of a 1000-byte file gives 500 to 999, and a suffix longer
        // than the file starts at 0. "bytes=-0" sets first to size, which answers 416.
        if (from.empty()) {
          const std::int64_t suffix = to.empty() ? 0 : std::stoll(to);
          first = std::max<std::int64_t>(0, size - suffix);
          if (suffix == 0) first = size;
        } else {
          // "bytes=100-" runs from 100 to size - 1, and an end past the file is cut to its last
          // byte.
          first = std::stoll(from);
          if (!to.empty()) last = std::min<std::int64_t>(last, std::stoll(to));
        }
        partial = true;
        // A start at or past the end, or after the requested end, answers 416 with the file size
        // in Content-Range.
        if (first >= size || first > last) {
          response.status = 416;
          response.set_header("Content-Range", "bytes */" + std::to_string(size));
          response.set_content("", "text/plain");
          return;
        }
      }
    }
    // Example: "bytes=100-199" gives length 100 and Content-Range "bytes 100-199/<size>".
    const std::int64_t length = last - first + 1;
    response.status = partial ? 206 : 200;
    if (partial) {
      response.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                               std::to_string(last) + "/" + std::to_string(size));
    }
    const std::uint64_t seed = lesson.seed;
    const std::int64_t rate = options.videoBytesPerSecond;
    const auto started =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    // Bytes are generated chunk by chunk as the library asks, from the absolute position first +
    // offset, so no video is ever held whole in memory.
    response.set_content_provider(
        static_cast<size_t>(length), "video/x-flv",
        [this, seed, first, rate, started](size_t offset, size_t left, httplib::DataSink& sink) {
          // With a rate, a chunk holds a twentieth of a second's bytes, kept between 1 KiB and 256
          // KiB; at 100000 bytes per second a chunk is 5000 bytes.
          size_t chunk = 256 * 1024;
          if (rate > 0)
            chunk = static_cast<size_t>(std::clamp<std::int64_t>(rate / 20, 1024, chunk));
          const size_t count = std::min(chunk, left);
          const std::string bytes =
              VideoBytes(seed, first + static_cast<std::int64_t>(offset), count);
          // A failed write means the client went away, and returning false ends the transfer.
          if (!sink.write(bytes.data(), bytes.size())) return false;
          if (rate > 0) {
            // Sleep until the bytes sent so far are due at the connection's rate.
            const auto due =
                *started +
                std::chrono::microseconds(static_cast<std::int64_t>(
                    static_cast<double>(offset + count) * 1e6 / static_cast<double>(rate)));
            // Example: at 100000 bytes per second, the chunk that ends at byte 50000 waits until
            // 0.5 s after the handler ran. Stop cuts the wait short.
            std::unique_lock lock(stopMutex);
            stopSignal.wait_until(lock, due, [this] { return stopping.load(); });
          }
          // Returns false once stopping is set, so a stopped server sends no further chunks.
          return !stopping.load();
        });
  }
};

// The handlers keep a raw pointer into this State, so it must outlive their threads; the
// destructor's Stop joins them first.
SiteImitation::SiteImitation(ImitationOptions options)
    : state_(std::make_shared<State>(std::move(options))) {}

SiteImitation::~SiteImitation() {
  // Runs even when Start failed or was never called, since Stop checks each server pointer for
  // null.
  Stop();
}

// Sets up state and sign key, then the certificates and ca.pem, the four servers and their routes,
// the bound ports and finally the listening threads. Any failure stops whatever has started and
// returns false with a message.
bool SiteImitation::Start(std::string* error) {
  State& s = *state_;
  const auto fail = [&](std::string text) {
    if (error) *error = std::move(text);
    Stop();
    return false;
  };
  s.signKey = s.options.signKey;
  // joined is rebuilt from the catalogue on each Start, before the state file is read, so entries
  // in the file can only add joins.
  s.joined.clear();
  for (const AccountData& account : Accounts()) {
    s.joined.emplace_back(account.joined.begin(), account.joined.end());
  }
  if (!s.options.stateFile.empty()) s.LoadStateFile();
  // With no key given or stored, a random one is made; it is saved at once, so later starts with
  // the same state file sign the same addresses.
  if (s.signKey.empty()) s.signKey = RandomHex(16);
  // The state file is written before any server exists, which also shows early whether it can be
  // written.
  if (!s.SaveStateFile()) return fail("cannot write " + s.options.stateFile.string());

  std::string certificateError;
  s.certificates = RuntimeCertificates::Make(&certificateError);
  if (!s.certificates) return fail(certificateError);
  std::filesystem::path folder = s.options.certFolder;
  // Errors from create_directories are ignored; a folder that cannot be used shows up as the
  // ca.pem write failure below.
  if (folder.empty()) folder = std::filesystem::temp_directory_path();
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  s.caFile = folder / "ca.pem";
  {
    std::ofstream out(s.caFile, std::ios::binary | std::ios::trunc);
    out << s.certificates->CaPem();
    if (!out.flush()) return fail("cannot write " + s.caFile.string());
  }

  s.passport = std::make_unique<httplib::SSLServer>(s.certificates->ServerCertificate(),
                                                    s.certificates->ServerKey());
  if (!s.passport->is_valid()) return fail("the passport's TLS set-up was refused");
  s.sitePassport = std::make_unique<httplib::Server>();
  s.main = std::make_unique<httplib::Server>();
  s.video = std::make_unique<httplib::Server>();

  // Every handler captures this raw pointer; Stop joins the threads before the State can go away.
  State* self = &s;
  s.passport->Get("/v2/api/", [self](const Request& q, Response& r) { self->TokenAnswer(q, r); });
  s.passport->Post("/v2/api/", [self](const Request& q, Response& r) { self->LoginAnswer(q, r); });
  s.sitePassport->Get(R"(/api/redirect/ret/.*)",
                      [self](const Request& q, Response& r) { self->RedirectAnswer(q, r); });
  s.sitePassport->Get("/v3Jump.html", [](const Request&, Response& r) {
    SetPage(r, PageHead("Kestrova") + "</body></html>\n");
  });
  s.main->Get("/", [self](const Request& q, Response& r) { self->MainRoot(q, r); });
  s.main->Get(R"(/(\d{5,10})-(\d{5,10})\.html)",
              [self](const Request& q, Response& r) { self->CoursePage(q, r, false); });
  s.main->Get(R"(/c/(\d{5,10})-(\d{5,10})\.html)",
              [self](const Request& q, Response& r) { self->CoursePage(q, r, true); });
  s.main->Get(R"(/lesson/(\d+-\d+)\.html)",
              [self](const Request& q, Response& r) { self->LessonPage(q, r); });
  s.main->Get(R"(/getvideo/(\d+-\d+))",
              [self](const Request& q, Response& r) { self->VideoLookupAnswer(q, r); });
  s.video->Get(R"(/v/(\d+-\d+)\.flv)",
               [self](const Request& q, Response& r) { self->VideoFile(q, r); });

  // Index i matches ports[i], names[i] and wanted[i], and so Host(i).
  const std::array<httplib::Server*, 4> servers = {s.passport.get(), s.sitePassport.get(),
                                                   s.main.get(), s.video.get()};
  const std::array<const char*, 4> names = {"passport", "site-passport", "main", "video"};
  const std::array<int, 4> wanted = {s.options.passportPort, s.options.sitePassportPort,
                                     s.options.mainPort, s.options.videoPort};
  for (size_t i = 0; i < servers.size(); ++i) {
    httplib::Server& server = *servers[i];
    // Idle kept-alive connections are closed after one second.
    server.set_keep_alive_timeout(1);
    // The library's default also sets SO_REUSEPORT, with which a second imitation would share a
    // port that the first holds, each getting some of the connections. A port that is taken
    // must be refused.
    server.set_socket_options([](socket_t sock) {
      const int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Every request is recorded before routing, and Unhandled lets the routing go on.
    server.set_pre_routing_handler([self, name = names[i]](const Request& q, Response&) {
      self->Record(name, q);
      return httplib::Server::HandlerResponse::Unhandled;
    });
    int port = wanted[i];
    // Port 0 asks the system for a free port; bind_to_any_port returns it, or a negative value on
    // failure.
    if (port == 0) {
      port = server.bind_to_any_port(std::string(kLoopback));
    } else if (!server.bind_to_port(std::string(kLoopback), port)) {
      port = -1;
    }
    if (port <= 0) {
      return fail(std::string("cannot listen on 127.0.0.1:") + std::to_string(wanted[i]) +
                  " for the " + names[i] + " host");
    }
    // Each port is stored as soon as it is bound, before any request can arrive, so the addresses
    // the handlers build use the real ports.
    s.ports[i] = port;
  }
  for (httplib::Server* server : servers) {
    // All ports are bound first, so a bind failure leaves no thread running; only then does each
    // server listen on a thread of its own.
    s.threads.emplace_back([server] { server->listen_after_bind(); });
  }
  // A server that has not begun to listen would miss a stop and run on.
  for (httplib::Server* server : servers) {
    while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void SiteImitation::Stop() {
  // stopping is set under stopMutex, so a throttled wait cannot miss it between its check and its
  // sleep; the waits are then woken, each existing server is stopped and the threads are joined. A
  // second call finds no threads to join.
  State& s = *state_;
  {
    std::lock_guard lock(s.stopMutex);
    s.stopping = true;
  }
  s.stopSignal.notify_all();
  for (httplib::Server* server : {static_cast<httplib::Server*>(s.passport.get()),
                                  s.sitePassport.get(), s.main.get(), s.video.get()}) {
    if (server) server->stop();
  }
  for (std::thread& thread : s.threads) thread.join();
  s.threads.clear();
}

int SiteImitation::PassportPort() const {
  // Gives 0 before a successful Start, since ports starts zeroed; the same holds for the three
  // getters below.
  return state_->ports[0];
}
int SiteImitation::SitePassportPort() const {
  return state_->ports[1];
}
int SiteImitation::MainPort() const {
  return state_->ports[2];
}
int SiteImitation::VideoPort() const {
  return state_->ports[3];
}
std::string SiteImitation::PassportHost() const {
  return state_->Host(0);
}
std::string SiteImitation::SitePassportHost() const {
  return state_->Host(1);
}
std::string SiteImitation::MainHost() const {
  return state_->Host(2);
}
std::string SiteImitation::VideoHost() const {
  return state_->Host(3);
}
std::filesystem::path SiteImitation::CaFile() const {
  return state_->caFile;
}

std::string SiteImitation::VideoAddress(std::string_view lessonKey) const {
  return state_->VideoAddress(lessonKey);
}

std::string SiteImitation::UnsignedVideoAddress(std::string_view lessonKey) const {
  // The same path as VideoAddress but without sign, which the video host answers with 403.
  return "http://" + state_->Host(3) + state_->VideoPath(lessonKey);
}

std::vector<SeenRequest> SiteImitation::Requests() const {
  // Copies under the lock, so the caller gets a snapshot while the servers keep recording.
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::string SiteImitation::LastLoginForm() const {
  std::lock_guard lock(state_->mutex);
  return state_->lastLoginForm;
}

std::vector<std::string> SiteImitation::JoinedCourses(std::string_view account) const {
  // Returns the sids in catalogue order for the named account. An unknown name gives an empty
  // list, and sids that are not in the catalogue are left out.
  std::vector<std::string> sids;
  const auto& accounts = Accounts();
  std::lock_guard lock(state_->mutex);
  for (size_t i = 0; i < accounts.size() && i < state_->joined.size(); ++i) {
    if (accounts[i].name != account) continue;
    for (const CourseData& course : Courses()) {
      if (state_->joined[i].count(course.sid)) sids.push_back(course.sid);
    }
  }
  return sids;
}

}  // namespace kestrova::imitation
