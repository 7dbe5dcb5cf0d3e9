/*
 * Signs the user in to the site's passport and out again. Login sends three requests in order. The
 * first is the token query, whose answer holds the token. The second is the posted login form
 * built by LoginFormBody. The third, sent only when the form's answer carries "err_no=0", is the
 * redirect address, and the cookies it returns become LoginCookies and the cookie file. Logout
 * deletes that file and empties LoginCookies without sending anything. UrlEncode and Base64Encode
 * are the encoders the form and the redirect address need.
 */
#include "site/login.h"

#include <array>
#include <cstdint>
#include <utility>

#include "state/files.h"
#include "web/cookies.h"
#include "web/text.h"
#include "web/web_visit.h"

namespace kestrova {
namespace {

constexpr std::string_view kTokenQuery =
    "/v2/api/?getapi&tpl=eduol&apiver=v3&tt=1424522459700&class=login&logintype=basicLogin"
    "&callback=qv__cbs__wlwp8f";
constexpr std::string_view kLoginQuery = "/v2/api/?login";
constexpr std::string_view kSignedInMark = "err_no=0";

// Only ASCII letters, digits, '.', '-' and '_' pass unchanged, so '~', spaces and every byte of a
// multi-byte UTF-8 character are percent-encoded.
bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

}  // namespace

std::string UrlEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size() * 3);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (IsUnreserved(byte)) {
      encoded.push_back(c);
    } else {
      encoded.push_back('%');
      // High nibble, then low nibble, in upper-case hex: a space (0x20) becomes "%20". The 3x
      // reserve above is the size when every byte is encoded.
      encoded.push_back(kHex[byte >> 4]);
      encoded.push_back(kHex[byte & 0x0F]);
    }
  }
  return encoded;
}

// Standard Base64 with '=' padding. Example: "ab" has left = 2, so group = 0x616200, which gives
// 'Y', 'W', 'I', and then '=' because no third byte exists. The result is "YWI=".
std::string Base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string encoded;
  encoded.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t at = 0; at < bytes.size(); at += 3) {
    const size_t left = bytes.size() - at;
    // Positions past the end read as 0, so the last, short group never reads outside `bytes`.
    const auto byte = [&](size_t i) -> std::uint32_t {
      return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0U;
    };
    const std::uint32_t group = byte(at) << 16 | byte(at + 1) << 8 | byte(at + 2);
    encoded.push_back(kAlphabet[(group >> 18) & 0x3F]);
    encoded.push_back(kAlphabet[(group >> 12) & 0x3F]);
    encoded.push_back(left > 1 ? kAlphabet[(group >> 6) & 0x3F] : '=');
    encoded.push_back(left > 2 ? kAlphabet[group & 0x3F] : '=');
  }
  return encoded;
}

std::string LoginRedirectAddress(const Endpoints& endpoints) {
  // The site's home address travels Base64-encoded inside the path, so its "://" and slashes
  // cannot split the path.
  return "http://" + endpoints.sitePassportHost + "/api/redirect/ret/" +
         Base64Encode(SiteHomeAddress(endpoints));
}

std::string LoginFormBody(const Endpoints& endpoints, std::string_view token,
                          std::string_view account, std::string_view password) {
  const std::string staticPage = "http://" + endpoints.sitePassportHost + "/v3Jump.html";
  const std::array<std::pair<std::string_view, std::string>, 22> fields = {{
      {"staticpage", staticPage},
      {"charset", "UTF-8"},
      {"token", std::string(token)},
      {"tpl", "eduol"},
      {"subpro", ""},
      {"apiver", "v3"},
      {"tt", "1424522572454"},
      {"codestring", ""},
      {"safeflg", "0"},
      {"u", LoginRedirectAddress(endpoints)},
      {"isPhone", "false"},
      {"quick_user", "0"},
      {"logintype", "basicLogin"},
      {"logLoginType", "pc_loginBasic"},
      {"idc", ""},
      {"loginmerge", "true"},
      {"username", std::string(account)},
      {"password", std::string(password)},
      {"verifycode", ""},
      {"mem_pass", "on"},
      {"ppui_logintime", "112754"},
      {"callback", "parent.qv__pcbs__72zqhs"},
  }};
  // Every value is encoded, the account name, the password and the passport's token included,
  // so that no value can end its field or start another one.
  std::string body;
  // Fields are joined in the array's fixed order, each as name=value, with '&' between them.
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += name;
    body += '=';
    body += UrlEncode(value);
  }
  return body;
}

bool Login(ProgramParts& parts, std::string_view account, std::string_view password,
           const std::function<void()>& closeLoginWindow) {
  MainWindowSeam& window = parts.window;
  const std::string passport = "https://" + parts.endpoints.passportHost;
  window.SetPaneText(kPaneMessage, "正在登录...");

  // Without a jar: the automatic cookie store carries the passport's cookies from the token's
  // answer to the login form.
  const std::string tokenAnswer = WebVisit(passport + std::string(kTokenQuery));
  const std::string token = TextBetween(tokenAnswer, "token\" : \"", "\",");

  std::string formCookies;
  WebVisitOptions form;
  form.method = 1;
  form.postText = LoginFormBody(parts.endpoints, token, account, password);
  form.returnedCookies = &formCookies;
  const std::string formAnswer = WebVisit(passport + std::string(kLoginQuery), form);
  // This is stored before success is known, so a failed login leaves the form's cookies in
  // LoginCookies. Each SetLoginCookies starts a new cookie session, so answers to requests sent
  // earlier are no longer merged.
  parts.state.SetLoginCookies(formCookies);

  // Success is judged only by this mark in the form's answer. The token request's outcome is never
  // checked on its own.
  const bool signedIn = formAnswer.find(kSignedInMark) != std::string::npos;
  if (signedIn) {
    // The form's cookies go out with the third request; only the cookies of its answer stay,
    // in the jar's normal form.
    std::string jar = formCookies;
    std::string siteCookies;
    WebVisitOptions redirect;
    redirect.cookieJar = &jar;
    redirect.returnedCookies = &siteCookies;
    redirect.noRedirect = true;
    WebVisit(LoginRedirectAddress(parts.endpoints), redirect);
    MergeCookies(siteCookies, siteCookies);
    parts.state.SetLoginCookies(siteCookies);
    // The cookie file keeps the sign-in on disk. Logout deletes it.
    WritePrivateTextFile(parts.paths.CookieFile(), siteCookies);

    window.SetButtonCaption(kButtonSignIn, kSignOutCaption);
    window.SetPaneText(kPaneMessage, "登录成功！");
    window.SetPaneText(kPaneLoginState, kSignedIn);
    // The login window closes before the modal success box appears, not after the user answers it.
    if (closeLoginWindow) closeLoginWindow();
    window.ShowMessage("登录成功！", kDefaultMessageTitle, kStyleInformation);
  } else {
    window.SetPaneText(kPaneMessage, "登录失败！");
    window.SetPaneText(kPaneLoginState, kSignedOut);
    window.ShowMessage("登录失败！", kDefaultMessageTitle, kStyleError);
  }
  // Pane 0 goes back to "就绪" in both cases, once the message box has been answered.
  window.SetPaneText(kPaneMessage, "就绪");
  return signedIn;
}

void Logout(ProgramParts& parts) {
  DeleteFile(parts.paths.CookieFile());
  // The empty cookies start a new session, so answers to requests still running from before the
  // sign-out do not bring their cookies back.
  parts.state.SetLoginCookies({});
  parts.window.SetButtonCaption(kButtonSignIn, kSignInCaption);
  parts.window.SetPaneText(kPaneLoginState, kSignedOut);
  parts.window.ShowMessage("退出成功！", kDefaultMessageTitle, kStyleInformation);
}

}  // namespace kestrova
