#include "updater/worker/signed_release.h"

#include "common/log.h"
#include "common/outside_text.h"
#include "updater/download/download_record.h"
#include "updater/signature/release_comment.h"
#include "updater/worker/update_worker.h"

namespace tavro::updater {
namespace {

// A signature file is four short lines; a server sending more is refused.
constexpr size_t MAX_SIGNATURE_BYTES = 64 * 1024;

[[noreturn]] void refuse(const std::string& file_name, const std::string& why) {
    throw Failure("'" + printable(file_name) + "' 的簽章驗證失敗: " + why);
}

void require(const Verification& v, const std::string& file_name) {
    if (!v.ok()) refuse(file_name, v.error);
}

}  // namespace

std::optional<SignedRelease> SignedRelease::from_settings(const Settings& settings, std::string base_url,
                                                          HttpLimits limits) {
    const Json* value = settings.get("update_settings", "public_key");
    if (!is_set(value)) return std::nullopt;
    if (!value->is_string()) throw ConfigError("設定 'update_settings.public_key' 不是文字，無法驗證簽章。");
    auto key = parse_public_key(value->get<std::string>());
    if (!key.value) throw ConfigError("設定 'update_settings.public_key' 無效: " + key.error);
    return SignedRelease(*key.value, std::move(base_url), limits);
}

Signature SignedRelease::fetch(const std::string& file_name) const {
    const std::string url = base_ + file_name + SIGNATURE_SUFFIX;
    log_info("正在請求: " + outside_text(url));
    std::string body;
    HttpRequest request;
    request.url = url;
    request.limits = limits_;
    request.on_body = [&](const char* data, size_t n, long long) {
        if (body.size() + n > MAX_SIGNATURE_BYTES) {
            throw Failure("簽章檔超過 " + std::to_string(MAX_SIGNATURE_BYTES) + " bytes (url: " + outside_text(url) + ")");
        }
        body.append(data, n);
    };
    try {
        HttpResult result = http_get(request);
        if (result.cut_short) throw HttpError("伺服器的回應在內容結束前中斷 (url: " + outside_text(url) + ")");
    } catch (const std::exception& e) {
        refuse(file_name, "無法取得簽章檔: " + describe(e));
    }
    auto parsed = parse_signature(body);
    if (!parsed.value) refuse(file_name, parsed.error);
    return std::move(*parsed.value);
}

void SignedRelease::check_version_info(std::string_view body) {
    Signature signature = fetch(REMOTE_VERSION_FILENAME);
    require(verify_message(key_, signature, body), REMOTE_VERSION_FILENAME);
    info_signature_ = std::move(signature);
}

void SignedRelease::check_version_info_release(const std::string& version) const {
    require(check_release_comment(info_signature_.value().trusted_comment, REMOTE_VERSION_FILENAME, version),
            REMOTE_VERSION_FILENAME);
    log_info("簽章驗證成功: " + std::string(REMOTE_VERSION_FILENAME) + " (" + printable(info_signature_->trusted_comment) + ")");
}

void SignedRelease::fetch_archive_signature(const std::string& name, const std::string& version) {
    Signature signature = fetch(name);
    require(verify_trusted_comment(key_, signature), name);
    require(check_release_comment(signature.trusted_comment, name, version), name);
    archive_signature_ = std::move(signature);
    archive_name_ = name;
}

void SignedRelease::check_archive(const std::filesystem::path& archive) const {
    log_info("正在驗證簽章: " + archive.string());
    Verification v = verify_file(key_, archive_signature_.value(), archive);
    if (!v.ok()) {
        std::error_code ec;
        std::filesystem::remove(archive, ec);
        remove_download_record(archive);
        refuse(archive_name_, v.error);
    }
    log_info("簽章驗證成功: " + printable(archive_name_) + " (" + printable(archive_signature_->trusted_comment) + ")");
}

}  // namespace tavro::updater
