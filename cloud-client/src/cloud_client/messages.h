/*
 * Defines user and page texts as compile-time views, some in Chinese and some in English. The
 * views point at literals, so they stay valid for the whole run; code that returns one as an error
 * copies it into a std::string first.
 */
#pragma once
// Texts the pages and the user see, each defined once.
#include <string_view>

namespace rivuzov::cloud_client::messages {

inline constexpr std::string_view kInvalidCloudConfig = "云服务配置无效。";
inline constexpr std::string_view kHttpsOnly = "正式版仅支持 HTTPS 云服务。";
inline constexpr std::string_view kConnectionStateUnreadable = "无法读取客户端连接状态。";
inline constexpr std::string_view kInvalidConnectionState = "Invalid connection state";
inline constexpr std::string_view kNoticeUnreadable = "无法读取连接状态。";
inline constexpr std::string_view kMissingCloudWindow = "Missing cloud window";
inline constexpr std::string_view kStartupFailed = "the Velk Bot cloud window could not be created";

inline constexpr std::string_view kConnectionFailed =
    "暂时无法连接云服务，请检查网络和服务地址后重试。";
inline constexpr std::string_view kOnlyConnectionPage = "只有本地连接页面可以请求连接。";
inline constexpr std::string_view kRestartToSignIn = "请退出并重新打开客户端，以重新登录。";
inline constexpr std::string_view kAlreadyConnecting = "正在连接，请稍候。";
inline constexpr std::string_view kConnectIncomplete = "连接未完成，请重试。";
inline constexpr std::string_view kNotReady = "云服务尚未就绪，请稍后重试。";
inline constexpr std::string_view kIncompatible = "客户端与云服务版本不兼容，请安装对应的新版客户端。";
inline constexpr std::string_view kBadDeploymentId = "云服务缺少有效的部署标识。";
inline constexpr std::string_view kIdentityChanged =
    "云服务身份已变化，请退出并重新打开客户端，以重新登录。";

inline constexpr std::string_view kPageLoadTimedOut =
    "云端页面加载未完成，请检查网络与 HTTPS 证书后重试。";
// One text for three refusals in model_auth_service: wrong window, page outside the service, or
// connection not verified. The caller cannot tell which one applied.
inline constexpr std::string_view kModelAuthNeedsVerified =
    "Model sign-in requires the current verified secure App connection.";

// Ends in a colon and a space so the detail can be appended directly.
inline constexpr std::string_view kHandshakeFailedPrefix = "Cloud handshake request failed: ";

}  // namespace rivuzov::cloud_client::messages
