#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "config/endpoints.h"
#include "runtime/program_parts.h"

// Signing in through the passport service, and signing out.
namespace kestrova {

// The sign-in, run on the window's thread by the login window's "登录" button with the account
// name and the password typed there (UTF-8). Three requests: the passport's token, the login
// form, and the site's passport host, which sets the site's cookies. On success LoginCookies
// holds exactly the cookies of that third answer and data/cookie.txt holds them too; button 0
// reads "退出", pane 2 "已登录", `closeLoginWindow` is called and "登录成功！" is shown. On failure
// LoginCookies holds the cookies of the refused answer, the cookie file and button 0 are left
// alone, pane 2 reads "未登录" and "登录失败！" is shown; the login window stays open. Pane 0 ends
// at "就绪" either way. The account name and the password are never logged or stored. True on
// success.
bool Login(ProgramParts& parts, std::string_view account, std::string_view password,
           const std::function<void()>& closeLoginWindow = {});

// The sign-out, on the window's thread: forgets the cookies (file and memory) without asking
// the site, and says so.
void Logout(ProgramParts& parts);

// The body of the login form: its 22 fields in their fixed order, name=value joined by "&",
// every value URL-encoded (UTF-8).
std::string LoginFormBody(const Endpoints& endpoints, std::string_view token,
                          std::string_view account, std::string_view password);

// The address of the third request: the site's passport host, "/api/redirect/ret/" and the
// Base64 text of the site's home address.
std::string LoginRedirectAddress(const Endpoints& endpoints);

// Letters, digits, ".", "-" and "_" as they are; every other byte "%" and two capital hex digits.
std::string UrlEncode(std::string_view text);

// Standard Base64, filled up with "=".
std::string Base64Encode(std::string_view bytes);

}  // namespace kestrova
