// The GTK clipboard against other programs on the display: a python3-gi owner with chosen targets,
// and xclip reading what this process offers.

#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <sys/wait.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/src/clipsync/privacy_markers.hpp"
#include "platform/linux/clipboard/gtk_system_clipboard.hpp"
#include "platform/linux/clipboard/pixbuf_decode.hpp"
#include "tests/platform/gtk_answer.hpp"
#include "tests/platform/gtk_loop.hpp"
#include "tests/support/clipboard_lock.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/peak_memory.hpp"
#include "tests/support/temp_home.hpp"

#include <algorithm>
#include <atomic>

namespace velorn::platform {
namespace clipboard_content_test {

using test::gtk_display_open;
using test::run_gtk_until;
using test::run_serving;

struct Unit {};

// A call made from a worker thread, its answer awaited on the GTK thread (this one).
template <class T, class Call>
Result<T> ask(Call call) {
    return test::answer_from_worker<T>(std::move(call));
}

bool have_program(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// An owner process holding the clipboard with `targets`.
std::unique_ptr<test::ChildProcess> own(const std::vector<std::string>& targets) {
    std::vector<std::string> argv{"/usr/bin/python3", "-B",
                                  std::string(VELORN_SOURCE_DIR) + "/tests/platform/clip_owner.py"};
    argv.insert(argv.end(), targets.begin(), targets.end());
    auto child = test::ChildProcess::spawn(argv);
    if (!child) return nullptr;
    auto line = (*child)->read_line(std::chrono::seconds(30));
    if (!line || *line != "ready") return nullptr;
    return std::move(*child);
}

// xclip holding the bytes of `file` as `target`, once `clipboard` sees it offer them (-quiet keeps it in
// the foreground, serving until it is stopped); none when it never does.
std::unique_ptr<test::ChildProcess> xclip_serving(GtkSystemClipboard& clipboard, const std::string& target,
                                                  const std::filesystem::path& file) {
    // Content this process still holds from an earlier test (a picture offers "image/png" too) would
    // pass for xclip's.
    gtk_clipboard_clear(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    std::atomic<int> changes{0};
    clipboard.on_owner_change([&] { ++changes; });
    if (!run_gtk_until([] { return true; })) return nullptr;
    auto owner = test::ChildProcess::spawn({"/bin/sh", "-c", "exec xclip -quiet -selection clipboard -t " + target +
                                                                 " -i '" + file.string() + "' >/dev/null 2>&1"});
    std::unique_ptr<test::ChildProcess> serving;
    // xclip taking the clipboard, before the first read: a read asked of an earlier owner that no longer
    // answers (another test process that still holds the clipboard but runs no loop) waits out the
    // clipboard's own 30 s.
    (void)run_gtk_until([&] { return changes.load() > 0; }, std::chrono::seconds(5));
    // An owner change may be an earlier owner's going, and an owner that does not answer (going away,
    // a read asked of it runs out) is not xclip yet either: wait until xclip offers the target, looking
    // again at each owner change and each second besides, while xclip runs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (owner && !(*owner)->poll_exit() && std::chrono::steady_clock::now() < deadline) {
        const int seen = changes.load();
        auto targets = ask<std::vector<std::string>>([&](auto done) { clipboard.read_targets(done); });
        if (targets && std::find(targets->begin(), targets->end(), target) != targets->end()) {
            serving = std::move(*owner);
            break;
        }
        (void)run_gtk_until([&] { return changes.load() > seen; }, std::chrono::seconds(1));
    }
    clipboard.on_owner_change({});
    return serving;
}

// A picture of one colour in an image format gdk-pixbuf writes ("png", "jpeg", "bmp").
std::string image_of(int width, int height, const char* format) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
    gdk_pixbuf_fill(pixbuf, 0x3366ccff);
    gchar* buffer = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, format, nullptr, nullptr);
    std::string out(buffer, size);
    g_free(buffer);
    g_object_unref(pixbuf);
    return out;
}

std::string png_of(int width, int height) { return image_of(width, height, "png"); }

std::uint32_t png_crc(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

void put_be32(std::string& s, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xFF);
}

// A PNG whose header declares `width` x `height` grey pixels, followed by a little compressed data.
std::string png_declaring(std::uint32_t width, std::uint32_t height) {
    std::string png("\x89PNG\r\n\x1a\n", 8);
    auto chunk = [&](std::string_view type, const std::string& data) {
        put_be32(png, static_cast<std::uint32_t>(data.size()));
        std::string body = std::string(type) + data;
        png += body;
        put_be32(png, png_crc(body));
    };
    std::string ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    ihdr += std::string("\x08\x00\x00\x00\x00", 5);
    chunk("IHDR", ihdr);
    chunk("IDAT", std::string("\x78\x9c\x63\x60\x18\x05\xa3\x60\x14\x0c\x77\x00\x00", 13));
    chunk("IEND", "");
    return png;
}

TEST(GtkClipboardContent, TargetsAndPrivacyMarksOfAnotherOwner) {
    if (!gtk_display_open()) GTEST_SKIP() << test::gtk_display_missing();
    test::ClipboardLock clipboard_lock;
    GtkSystemClipboard clipboard;
    struct Case {
        std::vector<std::string> targets;
        bool is_private;
    };
    const Case cases[] = {
        {{"UTF8_STRING=hunter2", "x-kde-passwordManagerHint=secret"}, true},
        {{"UTF8_STRING=plain", "x-kde-passwordManagerHint=public"}, false},
        {{"UTF8_STRING=x", "ExcludeClipboardContentFromMonitorProcessing="}, true},
        {{"UTF8_STRING=x", "CanIncludeInClipboardHistory=\\0\\0\\0\\0"}, true},
        {{"UTF8_STRING=x", "CanUploadToCloudClipboard=\x01\\0\\0\\0"}, false},
        {{"UTF8_STRING=just text"}, false},
    };
    for (const auto& c : cases) {
        auto owner = own(c.targets);
        ASSERT_TRUE(owner) << "the owner program did not take the clipboard";
        auto targets = ask<std::vector<std::string>>([&](auto done) { clipboard.read_targets(done); });
        ASSERT_TRUE(targets) << targets.error().text();
        // the privacy rule reads only the targets it needs, each through the clipboard
        auto read = [&](std::string_view target) -> std::optional<std::string> {
            auto bytes = ask<std::optional<std::string>>(
                [&](auto done) { clipboard.read_target(std::string(target), done); });
            return bytes ? *bytes : std::nullopt;
        };
        EXPECT_EQ(core::clipsync::clip_content_is_private(*targets, read), c.is_private) << c.targets[1 % c.targets.size()];
        owner->close_input();
        owner->wait_exit(std::chrono::seconds(30));
    }
}

// An owner's target list is taken up to its bounds: more targets than k_clipboard_max_targets, or a
// name longer than k_clipboard_max_target_name bytes, answer "too_large" (a privacy mark could hide
// past what is read); lists within them are read whole.
TEST(GtkClipboardContent, TargetListsStopAtTheirBounds) {
    if (!gtk_display_open()) GTEST_SKIP() << test::gtk_display_missing();
    test::ClipboardLock clipboard_lock;
    GtkSystemClipboard clipboard;
    auto numbered = [](std::size_t count) {
        std::vector<std::string> targets;
        for (std::size_t i = 0; i < count; ++i) targets.push_back("x-target-" + std::to_string(i));
        return targets;
    };
    struct Case {
        const char* what;
        std::vector<std::string> targets;
        bool listed;
    };
    const std::size_t own_targets = 8;  // what the owner's toolkit adds (TARGETS, TIMESTAMP, ...), at most
    const Case cases[] = {
        {"many", numbered(k_clipboard_max_targets - own_targets), true},
        {"too many", numbered(k_clipboard_max_targets + 1), false},
        {"a long name", {"UTF8_STRING=x", std::string(k_clipboard_max_target_name, 'n')}, true},
        {"a name too long", {"UTF8_STRING=x", std::string(k_clipboard_max_target_name + 1, 'n')}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto owner = own(c.targets);
        ASSERT_TRUE(owner) << "the owner program did not take the clipboard";
        auto targets = ask<std::vector<std::string>>([&](auto done) { clipboard.read_targets(done); });
        if (c.listed) {
            ASSERT_TRUE(targets) << targets.error().text();
            for (const auto& t : c.targets) {
                const std::string name = t.substr(0, t.find('='));
                EXPECT_NE(std::find(targets->begin(), targets->end(), name), targets->end()) << name.substr(0, 40);
            }
        } else {
            ASSERT_FALSE(targets) << targets->size() << " targets";
            EXPECT_EQ(targets.error().code, "too_large");
        }
        owner->close_input();
        owner->wait_exit(std::chrono::seconds(30));
    }
}

// An owner's text in whichever form it offers: UTF-8 first, then the compound and Latin-1 forms,
// always handed on as UTF-8; bytes that do not decode in their form are not text.
TEST(GtkClipboardContent, TextIsReadInEveryFormAnOwnerOffers) {
    if (!gtk_display_open()) GTEST_SKIP() << test::gtk_display_missing();
    test::ClipboardLock clipboard_lock;
    GtkSystemClipboard clipboard;
    const std::string privet_compound = "\x1b\x2d\x4c\xbf\xe0\xd8\xd2\xd5\xe2";  // ISO 8859-5 in GR
    struct Case {
        const char* what;
        std::vector<std::string> targets;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"STRING", {"STRING=caf\xe9\r\nx"}, "café\nx"},
        {"text/plain;charset=utf-8", {"text/plain;charset%3Dutf-8=şifre"}, "şifre"},
        {"COMPOUND_TEXT", {"COMPOUND_TEXT=" + privet_compound}, "Привет"},
        {"TEXT as compound text", {"TEXT@COMPOUND_TEXT=" + privet_compound}, "Привет"},
        {"TEXT as STRING", {"TEXT@STRING=caf\xe9"}, "café"},
        {"UTF-8 before the others", {"STRING=latin", "COMPOUND_TEXT=compound", "UTF8_STRING=ünï"}, "ünï"},
        {"UTF-8 that does not decode", {"UTF8_STRING=\xff\xfe", "STRING=caf\xe9"}, "café"},
        {"plain UTF-8 that does not decode", {"text/plain;charset%3Dutf-8=\xc3(", "TEXT@STRING=x"}, "x"},
        {"nothing that decodes", {"UTF8_STRING=\xc3"}, std::nullopt},
        {"no text at all", {"image/png=x"}, std::nullopt},
        {"a text target answered with a picture", {"UTF8_STRING@image/png=\x89PNG"}, std::nullopt},
        {"a picture's bytes given as every text form", {"UTF8_STRING@image/png=x", "STRING@image/png=x"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto owner = own(c.targets);
        ASSERT_TRUE(owner) << "the owner program did not take the clipboard";
        auto text = ask<std::optional<std::string>>([&](auto done) { clipboard.read_text(done); });
        ASSERT_TRUE(text) << text.error().text();
        EXPECT_EQ(*text, c.text);
        owner->close_input();
        owner->wait_exit(std::chrono::seconds(30));
    }
}

// xclip answers every target it is asked for with the one thing it holds, given as the type it was
// told: a picture or a file list it holds is no text, and a text is no picture or file list.
TEST(GtkClipboardContent, OwnersAreReadByTheTypeTheyAnswerWith) {
    if (!gtk_display_open()) GTEST_SKIP() << test::gtk_display_missing();
    test::ClipboardLock clipboard_lock;
    if (!have_program("xclip")) GTEST_SKIP() << "xclip is not installed (scripts/deps/clipsync.list)";
    test::TempDir dir;
    const std::string png = png_of(3, 2);
    const std::string uris = "file:///tmp/velorn-copied.txt\n";
    struct Case {
        const char* what;
        const char* type;  // xclip's -t
        std::string bytes;
        std::optional<std::string> text, picture, uri_list;
    };
    const Case cases[] = {
        {"a picture", "image/png", png, std::nullopt, png, std::nullopt},
        {"a file list", "text/uri-list", uris, std::nullopt, std::nullopt, uris},
        {"a text naming a file", "UTF8_STRING", uris, uris, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto file = dir / "offered";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
        GtkSystemClipboard clipboard;
        auto owner = xclip_serving(clipboard, c.type, file);
        ASSERT_TRUE(owner) << "xclip did not take the clipboard";
        auto text = ask<std::optional<std::string>>([&](auto done) { clipboard.read_text(done); });
        ASSERT_TRUE(text) << text.error().text();
        EXPECT_EQ(*text, c.text);
        auto picture = ask<std::optional<std::string>>([&](auto done) { clipboard.read_target("image/png", done); });
        ASSERT_TRUE(picture) << picture.error().text();
        EXPECT_EQ(*picture, c.picture);
        auto list = ask<std::optional<std::string>>([&](auto done) { clipboard.read_target("text/uri-list", done); });
        ASSERT_TRUE(list) << list.error().text();
        EXPECT_EQ(*list, c.uri_list);
        owner->stop();
    }
}

TEST(GtkClipboardContent, EmptyClipboardHasNothing) {
    if (!gtk_display_open()) GTEST_SKIP() << test::gtk_display_missing();
    test::ClipboardLock clipboard_lock;
    GtkSystemClipboard clipboard;
    auto owner = own({"UTF8_STRING=gone soon"});
    ASSERT_TRUE(owner);
    owner->close_input();
    ASSERT_TRUE(owner->wait_exit(std::chrono::seconds(30)));
    auto targets = ask<std::vector<std::string>>([&](auto done) { clipboard.read_targets(done); });
    ASSERT_TRUE(targets) << targets.error().text();
    EXPECT_TRUE(targets->empty());
    auto text = ask<std::optional<std::string>>([&](auto done) { clipboard.read_text(done); });
    ASSERT_TRUE(text);
    EXPECT_FALSE(text->has_value());
    auto png = ask<std::optional<std::string>>([&](auto done) { clipboard.read_target("image/png", done); });
    ASSERT_TRUE(png);
    EXPECT_FALSE(png->has_value());
}

TEST(GtkClipboardContent, FileListsAsOtherProgramsReadThem) {
    if (!gtk_display_open()) GTEST_SKIP() << test::gtk_display_missing();
    test::ClipboardLock clipboard_lock;
    if (!have_program("xclip")) GTEST_SKIP() << "xclip is not installed (scripts/deps/clipsync.list)";
    test::TempDir dir;
    const auto a = dir.path() / "a b.txt";
    const auto c = dir.path() / "ç#.bin";
    std::ofstream(a) << "a";
    std::ofstream(c) << "c";
    GtkSystemClipboard clipboard;
    auto written = ask<Unit>([&](auto done) {
        clipboard.write_files({a.string(), c.string()}, [done](Result<> r) { done(r ? Result<Unit>(Unit{}) : std::unexpected(r.error())); });
    });
    ASSERT_TRUE(written) << written.error().text();
    auto uris = run_serving("xclip -o -selection clipboard -t text/uri-list", dir.path() / "out1");
    ASSERT_TRUE(uris);
    EXPECT_EQ(clipboard_uri_list_paths(*uris), (std::vector<std::string>{a.string(), c.string()})) << *uris;
    auto gnome = run_serving("xclip -o -selection clipboard -t x-special/gnome-copied-files", dir.path() / "out2");
    ASSERT_TRUE(gnome);
    EXPECT_TRUE(gnome->starts_with("copy\nfile://")) << *gnome;
    // read back through this process's own clipboard too
    auto own_list = ask<std::optional<std::string>>([&](auto done) { clipboard.read_target("text/uri-list", done); });
    ASSERT_TRUE(own_list && own_list->has_value());
    EXPECT_EQ(clipboard_uri_list_paths(**own_list).size(), 2u);
}

// A file list written tied is told once when other content takes its place (another program, or this
// process's next write), never while it is only read.
TEST(GtkClipboardContent, ATiedFileListIsToldWhenItGivesWay) {
    if (!gtk_display_open()) GTEST_SKIP() << test::gtk_display_missing();
    test::ClipboardLock clipboard_lock;
    if (!have_program("xclip")) GTEST_SKIP() << "xclip is not installed (scripts/deps/clipsync.list)";
    test::TempDir dir;
    const auto a = dir.path() / "a.txt";
    std::ofstream(a) << "a";
    GtkSystemClipboard clipboard;
    for (const bool other_program : {true, false}) {
        SCOPED_TRACE(other_program ? "another program copies" : "this process writes again");
        std::atomic<int> replaced{0};
        auto written = ask<Unit>([&](auto done) {
            clipboard.write_files_tied({a.string()}, [done](Result<> r) { done(r ? Result<Unit>(Unit{}) : std::unexpected(r.error())); },
                                       [&replaced] { ++replaced; });
        });
        ASSERT_TRUE(written) << written.error().text();
        auto uris = run_serving("xclip -o -selection clipboard -t text/uri-list", dir.path() / "read");
        ASSERT_TRUE(uris);
        EXPECT_EQ(clipboard_uri_list_paths(*uris), std::vector<std::string>{a.string()});
        EXPECT_EQ(replaced.load(), 0);
        std::unique_ptr<test::ChildProcess> owner;
        if (other_program) {
            owner = own({"UTF8_STRING=copied elsewhere"});
            ASSERT_TRUE(owner);
        } else {
            ASSERT_TRUE(ask<Unit>([&](auto done) {
                clipboard.write_text("next", [done](Result<> r) { done(r ? Result<Unit>(Unit{}) : std::unexpected(r.error())); });
            }));
        }
        EXPECT_TRUE(run_gtk_until([&] { return replaced.load() > 0; }));
        EXPECT_EQ(replaced.load(), 1);
    }
}

// A secret text reaches other programs as text, with the password manager's hint beside it; a plain
// text has none. This process's own watcher reads the hint as a privacy mark.
TEST(GtkClipboardContent, SecretTextsCarryThePasswordManagersHint) {
    if (!gtk_display_open()) GTEST_SKIP() << test::gtk_display_missing();
    test::ClipboardLock clipboard_lock;
    if (!have_program("xclip")) GTEST_SKIP() << "xclip is not installed (scripts/deps/clipsync.list)";
    test::TempDir dir;
    GtkSystemClipboard clipboard;
    for (const bool secret : {true, false}) {
        SCOPED_TRACE(secret ? "secret" : "plain");
        auto written = ask<Unit>([&](auto done) {
            auto answer = [done](Result<> r) { done(r ? Result<Unit>(Unit{}) : std::unexpected(r.error())); };
            if (secret) clipboard.write_secret_text("şifre-123", answer);
            else clipboard.write_text("şifre-123", answer);
        });
        ASSERT_TRUE(written) << written.error().text();
        auto text = run_serving("xclip -o -selection clipboard -t UTF8_STRING", dir.path() / "text");
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, "şifre-123");
        auto targets = run_serving("xclip -o -selection clipboard -t TARGETS", dir.path() / "targets");
        ASSERT_TRUE(targets);
        EXPECT_EQ(targets->find("x-kde-passwordManagerHint") != std::string::npos, secret) << *targets;
        if (secret) {
            auto hint = run_serving("xclip -o -selection clipboard -t x-kde-passwordManagerHint", dir.path() / "hint");
            ASSERT_TRUE(hint);
            EXPECT_EQ(*hint, "secret");
        }
        auto own = ask<std::vector<std::string>>([&](auto done) { clipboard.read_targets(done); });
        ASSERT_TRUE(own) << own.error().text();
        auto read = [&](std::string_view target) -> std::optional<std::string> {
            auto bytes = ask<std::optional<std::string>>(
                [&](auto done) { clipboard.read_target(std::string(target), done); });
            return bytes ? *bytes : std::nullopt;
        };
        EXPECT_EQ(core::clipsync::clip_content_is_private(*own, read), secret);
    }
}

// A reader of "image/png" gets the very bytes clipboard_image_png announced (the PNG written, or the
// PNG of another format), so a writer can record beforehand what the clipboard will hold.
TEST(GtkClipboardContent, PicturesAreServedAsPng) {
    if (!gtk_display_open()) GTEST_SKIP() << test::gtk_display_missing();
    test::ClipboardLock clipboard_lock;
    if (!have_program("xclip")) GTEST_SKIP() << "xclip is not installed (scripts/deps/clipsync.list)";
    test::TempDir dir;
    GtkSystemClipboard clipboard;
    for (const char* format : {"png", "jpeg", "bmp"}) {
        SCOPED_TRACE(format);
        const std::string written = image_of(64, 48, format);
        auto announced = clipboard_image_png(written);
        ASSERT_TRUE(announced) << announced.error().text();
        if (std::string_view(format) == "png") {
            EXPECT_EQ(*announced, written);
        }
        auto answer = ask<void>([&](auto done) { clipboard.write_image(written, done); });
        ASSERT_TRUE(answer) << answer.error().text();
        auto served = run_serving("xclip -o -selection clipboard -t image/png", dir.path() / "png");
        ASSERT_TRUE(served);
        EXPECT_EQ(*served, *announced);
        auto decoded = decode_image_capped(*served, 10'000);
        ASSERT_TRUE(decoded) << decoded.error().text();
        EXPECT_EQ(gdk_pixbuf_get_width(*decoded), 64);
        EXPECT_EQ(gdk_pixbuf_get_height(*decoded), 48);
        g_object_unref(*decoded);
        // other programs still find the picture in the other image formats
        auto bmp = run_serving("xclip -o -selection clipboard -t image/bmp", dir.path() / "bmp");
        ASSERT_TRUE(bmp);
        EXPECT_TRUE(bmp->starts_with("BM"));
    }
}

TEST(GtkClipboardContent, HostileImagesAreRefusedBeforeDecoding) {
    struct Case {
        std::string bytes;
        std::string_view code;
    };
    const Case cases[] = {
        {png_declaring(100'000, 100'000), "image_too_large"},
        {png_declaring(40'001, 1'000), "image_too_large"},
        {png_declaring(0x7FFFFFFF, 1), "image_decode"},  // past what the PNG reader accepts at all
        {"not an image at all", "image_decode"},
        {"", "image_decode"},
        {png_of(8, 8).substr(0, 40), "image_decode"},
    };
    for (const auto& c : cases) {
        auto decoded = decode_image_capped(c.bytes, k_clipboard_max_pixels);
        ASSERT_FALSE(decoded) << c.code;
        EXPECT_EQ(decoded.error().code, c.code) << decoded.error().text();
    }
    // A small picture behind a large chunk before its pixels decodes, as any other (its size is read
    // from its header, not by feeding the chunk to the loader a little at a time).
    std::string padded = png_of(1, 1);
    std::string pad = "prVt" + std::string(50 * 1024 * 1024, 'p');
    std::string chunk;
    put_be32(chunk, static_cast<std::uint32_t>(pad.size() - 4));
    chunk += pad;
    put_be32(chunk, png_crc(pad));
    padded.insert(33, chunk);  // after the signature and the header chunk
    auto behind = decode_image_capped(padded, k_clipboard_max_pixels);
    ASSERT_TRUE(behind) << behind.error().text();
    EXPECT_EQ(gdk_pixbuf_get_width(*behind), 1);
    g_object_unref(*behind);

    auto at_cap = decode_image_capped(png_of(100, 100), 10'000);
    ASSERT_TRUE(at_cap);
    g_object_unref(*at_cap);
    EXPECT_EQ(decode_image_capped(png_of(101, 100), 10'000).error().code, "image_too_large");
}

void put_le16(std::string& s, std::uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}

void put_le32(std::string& s, std::uint32_t v) {
    put_le16(s, v & 0xFFFF);
    put_le16(s, v >> 16);
}

// Headers alone, of a picture of `width` x `height`: what a size check reads before any pixel.
std::string jpeg_declaring(std::uint32_t width, std::uint32_t height) {
    std::string app0 = "\xFF\xE0" + std::string("\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 16);
    std::string sof = std::string("\xFF\xC0\x00\x11\x08", 5);
    sof += static_cast<char>(height >> 8);
    sof += static_cast<char>(height & 0xFF);
    sof += static_cast<char>(width >> 8);
    sof += static_cast<char>(width & 0xFF);
    sof += std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
    return "\xFF\xD8" + app0 + sof;
}

std::string bmp_declaring(std::int32_t width, std::int32_t height) {
    std::string bmp = "BM";
    put_le32(bmp, 54);
    put_le32(bmp, 0);
    put_le32(bmp, 54);
    put_le32(bmp, 40);
    put_le32(bmp, static_cast<std::uint32_t>(width));
    put_le32(bmp, static_cast<std::uint32_t>(height));
    put_le16(bmp, 1);
    put_le16(bmp, 32);
    bmp += std::string(24, '\0');
    return bmp;
}

std::string gif_declaring(std::uint32_t width, std::uint32_t height) {
    std::string gif = "GIF89a";
    put_le16(gif, width);
    put_le16(gif, height);
    gif += std::string("\x80\x00\x00", 3);            // a global table of two colours
    gif += std::string("\x00\x00\x00\xFF\xFF\xFF", 6);  // black, white
    return gif;
}

// A whole GIF of one white pixel.
std::string gif_pixel() {
    return gif_declaring(1, 1) + std::string("\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x4C\x01\x00\x3B", 16);
}

std::string webp_lossless_declaring(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t bits = (width - 1) | ((height - 1) << 14);
    std::string chunk = "VP8L";
    put_le32(chunk, 5);
    chunk += '\x2F';
    put_le32(chunk, bits);
    chunk += '\0';  // padding to an even size
    std::string webp = "RIFF";
    put_le32(webp, static_cast<std::uint32_t>(4 + chunk.size()));
    return webp + "WEBP" + chunk;
}

// Pictures other than PNG have their size read from their headers too: a hostile size is refused as
// too large before any decoder sees it, whether or not the rest of the file is there.
TEST(GtkClipboardContent, OtherFormatsAreSizedFromTheirHeaders) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string_view code;
    };
    const Case refused[] = {
        {"jpeg", jpeg_declaring(20'000, 20'000), "image_too_large"},
        {"jpeg over the side limit", jpeg_declaring(65'535, 1), "image_decode"},
        {"jpeg without height", jpeg_declaring(100, 0), "image_decode"},
        {"bmp", bmp_declaring(100'000, 100'000), "image_too_large"},
        {"bmp top-down", bmp_declaring(100'000, -100'000), "image_too_large"},
        {"bmp of negative width", bmp_declaring(-5, 5), "image_decode"},
        {"gif", gif_declaring(60'000, 60'000), "image_too_large"},
        {"webp", webp_lossless_declaring(16'000, 16'000), "image_too_large"},
        {"jpeg cut in its header", jpeg_declaring(8, 8).substr(0, 25), "image_decode"},
    };
    for (const auto& c : refused) {
        auto decoded = decode_image_capped(c.bytes, k_clipboard_max_pixels);
        ASSERT_FALSE(decoded) << c.name;
        EXPECT_EQ(decoded.error().code, c.code) << c.name << ": " << decoded.error().text();
    }
    // Whole pictures still decode, and the cap holds at its edge as it does for a PNG.
    const std::pair<const char*, std::string> whole[] = {
        {"jpeg", image_of(100, 100, "jpeg")}, {"bmp", image_of(100, 100, "bmp")}, {"gif", gif_pixel()}};
    for (const auto& [name, bytes] : whole) {
        auto decoded = decode_image_capped(bytes, 10'000);
        ASSERT_TRUE(decoded) << name << ": " << decoded.error().text();
        EXPECT_EQ(gdk_pixbuf_get_width(*decoded) * gdk_pixbuf_get_height(*decoded), name == std::string("gif") ? 1 : 10'000)
            << name;
        g_object_unref(*decoded);
    }
    EXPECT_EQ(decode_image_capped(image_of(101, 100, "jpeg"), 10'000).error().code, "image_too_large");
    EXPECT_EQ(decode_image_capped(image_of(100, 101, "bmp"), 10'000).error().code, "image_too_large");
}

// Another program offering more than the bound: the read ends at the bound with "too_large" and does
// not keep what the owner goes on sending; content of exactly the bound is read whole.
TEST(GtkClipboardContent, ReadsStopAtTheSizeBound) {
    if (!gtk_display_open()) GTEST_SKIP() << test::gtk_display_missing();
    test::ClipboardLock clipboard_lock;
    if (!have_program("xclip")) GTEST_SKIP() << "xclip is not installed (scripts/deps/clipsync.list)";
    test::TempDir dir;
    struct Case {
        const char* target;
        std::size_t size;
    };
    const Case cases[] = {
        {"image/png", k_clipboard_max_read_bytes},
        {"image/png", 4 * k_clipboard_max_read_bytes},
        {"UTF8_STRING", k_clipboard_max_read_bytes + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " of " + std::to_string(c.size) + " bytes");
        const auto file = dir / "offered";
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            const std::string block(1 << 20, 'v');
            for (std::size_t left = c.size; left > 0; left -= std::min(left, block.size()))
                out.write(block.data(), static_cast<std::streamsize>(std::min(left, block.size())));
        }
        GtkSystemClipboard clipboard;
        auto owner = xclip_serving(clipboard, c.target, file);
        ASSERT_TRUE(owner) << "xclip did not take the clipboard";
        test::PeakMemory peak;
        const bool text = std::string_view(c.target) == "UTF8_STRING";
        auto got = ask<std::optional<std::string>>([&](auto done) {
            if (text)
                clipboard.read_text(done);
            else
                clipboard.read_target(c.target, done);
        });
        if (c.size <= k_clipboard_max_read_bytes) {
            ASSERT_TRUE(got) << got.error().text();
            ASSERT_TRUE(got->has_value());
            EXPECT_EQ((*got)->size(), c.size);
        } else {
            ASSERT_FALSE(got) << "read " << (got->has_value() ? (*got)->size() : 0) << " bytes";
            EXPECT_EQ(got.error().code, "too_large");
            if (peak.usable() && c.size > 2 * k_clipboard_max_read_bytes) {
                EXPECT_LT(peak.growth(), 3 * k_clipboard_max_read_bytes);
            }
        }
        owner->stop();
        std::filesystem::remove(file);
    }
}

// A GIF of one pixel with an XPM of 200 x 100 behind it.
std::string gif_hiding_xpm() {
    std::string xpm = "\n/* XPM */\nstatic char * x[] = {\n\"200 100 1 1\",\n\"a c #000000\",\n";
    for (int row = 0; row < 100; ++row) xpm += "\"" + std::string(200, 'a') + "\",\n";
    return gif_pixel() + xpm + "};\n";
}

// The system's entry for the loader `name` in its module list: its library, then its description.
std::optional<std::vector<std::string>> loader_entry(const std::string& name) {
    std::error_code ec;
    for (const auto& lib : std::filesystem::directory_iterator("/usr/lib", ec)) {
        std::ifstream cache(lib.path() / "gdk-pixbuf-2.0/2.10.0/loaders.cache");
        std::vector<std::string> entry;
        for (std::string line; std::getline(cache, line);) {
            if (line.empty() || line.starts_with('#')) {
                if (entry.size() > 1 && entry[1].starts_with("\"" + name + "\"")) return entry;
                entry.clear();
                continue;
            }
            entry.push_back(line);
        }
        if (entry.size() > 1 && entry[1].starts_with("\"" + name + "\"")) return entry;
    }
    return std::nullopt;
}

// With a loader that claims the format by sniffing (here the XPM one, listed as taking GIFs after
// the GIF one), a picture sized from its GIF header is still decoded as a GIF: never as whatever a
// second sniff finds, which no size check saw.
TEST(GtkClipboardContent, TheFullDecodeKeepsTheFormatItsSizeWasReadFor) {
    const std::string bytes = gif_hiding_xpm();
    if (std::getenv("VELORN_TEST_CLAIMING_LOADER")) {  // the child, with that module list
        GdkPixbufLoader* sniffing = gdk_pixbuf_loader_new();
        ASSERT_TRUE(gdk_pixbuf_loader_write(sniffing, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr));
        GdkPixbufFormat* format = gdk_pixbuf_loader_get_format(sniffing);
        gchar* sniffed = format ? gdk_pixbuf_format_get_name(format) : nullptr;
        const std::string name = sniffed ? sniffed : "";
        g_free(sniffed);
        gdk_pixbuf_loader_close(sniffing, nullptr);
        g_object_unref(sniffing);
        ASSERT_EQ(name, "xpm") << "the module list does not show the fault";
        auto decoded = decode_image_capped(bytes, 100);
        ASSERT_TRUE(decoded) << decoded.error().text();
        EXPECT_EQ(gdk_pixbuf_get_width(*decoded) * gdk_pixbuf_get_height(*decoded), 1);
        g_object_unref(*decoded);
        return;
    }
    auto gif = loader_entry("gif");
    auto xpm = loader_entry("xpm");
    if (!gif || !xpm) GTEST_SKIP() << "no GIF or XPM loader installed";
    const test::TempDir dir;
    const auto modules = dir / "loaders.cache";
    {
        std::ofstream out(modules);
        for (const auto& line : *gif) out << line << '\n';
        out << "\n" << (*xpm)[0] << '\n' << (*xpm)[1] << "\n\"image/gif\" \"\"\n\"xpm\" \"\"\n\"GIF8\" \"\" 100\n\n";
    }
    const std::string test_name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    auto child = test::ChildProcess::spawn(
        {"/usr/bin/env", "VELORN_TEST_CLAIMING_LOADER=1", "GDK_PIXBUF_MODULE_FILE=" + modules.string(),
         std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=GtkClipboardContent." + test_name});
    ASSERT_TRUE(child) << child.error().text();
    const auto status = (*child)->wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status) << "the child did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << test::describe_exit(*status);
}

TEST(GtkClipboardContent, OwnerChangeIsSignalled) {
    if (!gtk_display_open()) GTEST_SKIP() << test::gtk_display_missing();
    test::ClipboardLock clipboard_lock;
    GtkSystemClipboard clipboard;
    std::atomic<int> changes{0};
    clipboard.on_owner_change([&] { ++changes; });
    ASSERT_TRUE(run_gtk_until([] { return true; }));
    const int before = changes.load();
    auto owner = own({"UTF8_STRING=new content"});
    ASSERT_TRUE(owner);
    EXPECT_TRUE(run_gtk_until([&] { return changes.load() > before; }));
    owner->close_input();
    owner->wait_exit(std::chrono::seconds(30));
    clipboard.on_owner_change({});
}

}  // namespace clipboard_content_test
}  // namespace velorn::platform
