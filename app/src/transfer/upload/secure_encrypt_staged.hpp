#pragma once
// secure_encrypt_staged: puts the Secure Area form of a staged upload in place of the plain one.

#include <nlohmann/json_fwd.hpp>

#include <string>

#include "app/src/transfer/upload/secure_area_seam.hpp"
#include "app/src/transfer/upload/state.hpp"
#include "core/src/ctx/pending.hpp"

namespace velorn::app::transfer::upload {

// Answers {wrappedKey, encMeta, size, oid}; the staged entry then names the encrypted work file
// (keep false). On a failure the plain entry is put back as far as its file can be reopened, and the
// work file is removed; a key that was wiped meanwhile answers "locked".
core::ctx::Pending<Result<nlohmann::ordered_json>> secure_encrypt_staged(SecureArea& secure, UploadState& state,
                                                                          std::string id, std::string content_type,
                                                                          std::string oid);

}  // namespace velorn::app::transfer::upload
