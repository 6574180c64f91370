/*
 * Holds the sentences shown to the user by the two login flows, grouped by the step that reports
 * them, together with the log target of those flows. The values are views of string literals with
 * static storage, so they can be kept or passed on without a lifetime concern.
 */
#pragma once
// What the merchant and MCP login commands tell the page, each text once.
#include <string_view>

namespace velk::business_login {

// Must stay byte for byte equal to business_login_target in logging/logging.h: the filter set in
// plugin() compares targets for equality, so records under any other spelling are dropped.
inline constexpr std::string_view kLogTarget = "pellar_desktop_lib::business_login";

namespace msg {
// authorize_business
inline constexpr std::string_view kUntrustedBusinessCaller = "业务登录仅可由可信的 App 连接发起。";
inline constexpr std::string_view kInvalidServerOrSite = "业务登录连接或站点无效。";
inline constexpr std::string_view kInvalidBotRequest = "Bot 商家登录请求无效。";
inline constexpr std::string_view kInvalidMerchantRequestId = "商家登录请求标识无效。";
inline constexpr std::string_view kLoginStateUnavailable = "无法获取登录窗口状态。";
inline constexpr std::string_view kCancelNeedsRequestId = "请提供本次商家登录的请求标识。";
inline constexpr std::string_view kCannotCloseMerchantWindow = "无法关闭本次商家登录窗口。";
inline constexpr std::string_view kLoginWindowOpen = "请先完成或关闭已有的登录窗口。";
inline constexpr std::string_view kInvalidServiceAddress = "连接地址无效。";
inline constexpr std::string_view kNoMerchantLoginPage = "业务服务未提供有效的商家登录地址，请稍后重试。";
inline constexpr std::string_view kAccountCheckUnavailable = "无法核验 Velk Bot 登录状态。";
inline constexpr std::string_view kAccountCheckFailed = "无法核验发起商家登录的账号。";
inline constexpr std::string_view kAccountChanged = "Velk Bot 账号已切换，请重新发起业务登录。";
inline constexpr std::string_view kSignInFirst = "请先登录 Velk Bot。";
// One text for two outcomes, a window that is already open and one that cannot be opened now; it
// does not tell the user which.
inline constexpr std::string_view kMerchantWindowFailed = "业务登录窗口已打开或暂时无法打开。";
inline constexpr std::string_view kLoginUnfinished = "业务登录未完成，请重试。";

// capture and callback
inline constexpr std::string_view kLoginTimedOut = "业务登录已超时，请重新发起。";
inline constexpr std::string_view kInvalidMerchantPage = "商城登录地址无效。";
inline constexpr std::string_view kWindowStateUnreadable = "无法读取登录窗口状态。";
inline constexpr std::string_view kCallbackTransport = "连接 Velk Bot 服务失败，请重试。";
// The two shop mismatches need separate texts because the remedies are opposite: a copy asks for a
// different shop's account, while the next text asks for the account of the shop already bound.
inline constexpr std::string_view kRefusedCopySite = "副本需要登录另一家店铺，请使用其他店铺的商家账号。";
inline constexpr std::string_view kRefusedChallengeSite = "商家与这台 Bot 已绑定的店铺不一致，请使用对应的商家账号。";
inline constexpr std::string_view kRefusedOther = "服务未接受本次业务登录，请重新打开连接再试。";

// mcp_login
inline constexpr std::string_view kUntrustedMcpCaller = "MCP 登录仅可由可信的 App 连接发起。";
inline constexpr std::string_view kInvalidLoginRequestId = "登录请求标识无效。";
inline constexpr std::string_view kInvalidLoginAddress = "登录地址无效。";
inline constexpr std::string_view kMcpNeedsHttps = "MCP 登录需要无内嵌凭据的 HTTPS 地址。";
inline constexpr std::string_view kMcpWindowFailed = "无法打开 MCP 登录窗口。";
}  // namespace msg

}  // namespace velk::business_login
