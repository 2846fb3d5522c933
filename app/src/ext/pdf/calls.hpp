#pragma once
// pdf.open, pdf.info, pdf.render, pdf.text and pdf.close: the document source (docId, or the file as
// base64 with its password) resolved, a job slot waited for (30 s), the job run on a PDF job thread
// and waited for (10 s; then its cancel flag is set and the renderer stops at its next check). Both
// waits are timers: no thread waits with a call.

#include "app/src/ext/bridge/router.hpp"
#include "app/src/ext/pdf/state.hpp"

namespace velorn::app::ext {

inline constexpr std::size_t k_pdf_b64_max = 139'810'140;

struct PdfSource {
    std::shared_ptr<const std::string> data;
    std::optional<std::string> password;
    PdfReservation reservation;
};

BridgeResult<PdfSource> pdf_resolve_source(const std::shared_ptr<PdfState>& state, const std::string& ext_id,
                                           const nlohmann::ordered_json& args);

void ext_pdf_method(lib::App& app, const BridgeCall& call, BridgeDone done);

// The documents of extensions that are no longer installed and usable are closed.
void pdf_forget_gone_extensions(lib::App& app, PdfState& state);

void pdf_setup(lib::App& app);

}  // namespace velorn::app::ext
