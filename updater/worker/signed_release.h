// Signed releases for the update worker, when update_settings.public_key is set: the
// signature files lie beside the release's files on the update server, and nothing the
// server sent is used before its signature is verified. Every refusal throws a Failure
// whose description says which file and why; the worker's normal failure path logs it.
#pragma once

#include "common/config.h"
#include "updater/download/http_client.h"
#include "updater/signature/minisign.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::updater {

inline constexpr const char* SIGNATURE_SUFFIX = ".minisig";

class SignedRelease {
public:
    // Off (nullopt) when update_settings.public_key is absent or not set. A key that is set
    // but is no minisign public key throws ConfigError: it never turns the checks off.
    static std::optional<SignedRelease> from_settings(const Settings& settings, std::string base_url,
                                                      HttpLimits limits);

    // version_info.json's body, exactly as received, against version_info.json.minisig.
    void check_version_info(std::string_view body);
    // Its trusted comment must name version_info.json and the version the body announces.
    void check_version_info_release(const std::string& version) const;

    // Before the archive is downloaded: fetches `{name}.minisig`, which must be made by the
    // key and name this file and version in its trusted comment.
    void fetch_archive_signature(const std::string& name, const std::string& version);
    // The downloaded archive against that signature. A refused archive is deleted with its
    // download record, so that the next run fetches it anew instead of continuing it.
    void check_archive(const std::filesystem::path& archive) const;

private:
    SignedRelease(PublicKey key, std::string base_url, HttpLimits limits)
        : key_(key), base_(std::move(base_url)), limits_(limits) {}
    Signature fetch(const std::string& file_name) const;

    PublicKey key_;
    std::string base_;
    HttpLimits limits_;
    std::optional<Signature> info_signature_;
    std::optional<Signature> archive_signature_;
    std::string archive_name_;
};

}  // namespace tavro::updater
