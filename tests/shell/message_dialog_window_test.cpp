// A native question on a real display: however its text runs, the dialog stays within the screen, so
// the user sees all of it and both buttons.

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <utility>
#include <thread>

#include "tests/support/gtk_harness.hpp"

namespace velorn::shell {
namespace message_dialog_window_test {

using namespace std::chrono_literals;
using test::GtkHarness;

GtkWidget* shown_message_dialog() {
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* w = all; w; w = w->next)
        if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data))) found = GTK_WIDGET(w->data);
    g_list_free(all);
    return found;
}

TEST(GtkMessageDialog, ARunWithoutBlanksWrapsWithinTheScreen) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    auto& shell = h->shell();
    MessageDialogSpec spec;
    spec.title = "t";
    spec.message = "Command:\nls;" + std::string(1200, 'a') + ";rm -rf ~";
    spec.ok_label = "Allow once";
    spec.cancel_label = "Deny";
    spec.kind = MessageDialogSpec::Kind::Warning;
    std::optional<bool> answer;
    shell.message(spec, [&](bool ok) { answer = ok; });
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(shell.run_until(
        [&] {
            dialog = shown_message_dialog();
            return dialog && gtk_widget_get_allocated_width(dialog) > 1;
        },
        30s));
    GdkRectangle screen{};
    gdk_monitor_get_geometry(gdk_display_get_monitor_at_window(gtk_widget_get_display(dialog),
                                                               gtk_widget_get_window(dialog)),
                             &screen);
    EXPECT_LE(gtk_widget_get_allocated_width(dialog), screen.width);
    EXPECT_LE(gtk_widget_get_allocated_height(dialog), screen.height);
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(shell.run_until([&] { return answer.has_value(); }, 30s));
    EXPECT_FALSE(*answer);
}

// Closed from another thread, the dialog leaves the screen answered no; closing it again does nothing.
TEST(GtkMessageDialog, ClosingItTakesItOffTheScreenAsDismissed) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    auto& shell = h->shell();
    MessageDialogSpec spec{"t", "Allow?", "Allow", "Deny", MessageDialogSpec::Kind::Warning};
    int answers = 0;
    std::optional<bool> answer;
    auto close = shell.message_closable(spec, [&](bool ok) {
        ++answers;
        answer = ok;
    });
    ASSERT_TRUE(shell.run_until([&] { return shown_message_dialog() != nullptr; }, 30s));
    std::thread([close] { close(); }).join();
    ASSERT_TRUE(shell.run_until([&] { return answer.has_value() && !shown_message_dialog(); }, 30s));
    EXPECT_FALSE(*answer);
    close();
    ASSERT_TRUE(shell.run_until([] { return true; }, 1s));
    EXPECT_EQ(answers, 1);
}

// While the dialog holds its OK button, OK leaves it on the screen unanswered; the other button answers.
// Once the hold ends, OK answers.
TEST(GtkMessageDialog, AHeldOkButtonLeavesTheDialogOpen) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    auto& shell = h->shell();
    for (const bool cancel_first : {true, false}) {
        SCOPED_TRACE(cancel_first);
        bool held = true;
        MessageDialogSpec spec{"t", "Allow?", "Allow", "Deny", MessageDialogSpec::Kind::Warning, [&] { return held; }};
        std::optional<bool> answer;
        shell.message(spec, [&](bool ok) { answer = ok; });
        GtkWidget* dialog = nullptr;
        ASSERT_TRUE(shell.run_until([&] { return (dialog = shown_message_dialog()) != nullptr; }, 30s));
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        ASSERT_TRUE(shell.run_until([] { return true; }, 1s));
        EXPECT_FALSE(answer.has_value());
        EXPECT_EQ(shown_message_dialog(), dialog);
        if (cancel_first) {
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        } else {
            held = false;
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        }
        ASSERT_TRUE(shell.run_until([&] { return answer.has_value() && !shown_message_dialog(); }, 30s));
        EXPECT_EQ(*answer, !cancel_first);
    }
}

// A held OK button says why it does not answer (its tooltip and the dialog's secondary text) while the
// hold lasts, and says nothing once it ends.
TEST(GtkMessageDialog, AHeldOkButtonSaysWhy) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    auto& shell = h->shell();
    bool held = true;
    MessageDialogSpec spec{"t", "Allow?", "Allow", "Deny", MessageDialogSpec::Kind::Warning, [&] { return held; },
                           "Another device drives the keyboard and mouse"};
    std::optional<bool> answer;
    shell.message(spec, [&](bool ok) { answer = ok; });
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(shell.run_until([&] { return (dialog = shown_message_dialog()) != nullptr; }, 30s));
    GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    ASSERT_NE(ok, nullptr);
    const auto cue = [&] {
        gchar* tip = gtk_widget_get_tooltip_text(ok);
        gchar* secondary = nullptr;
        g_object_get(dialog, "secondary-text", &secondary, nullptr);
        std::pair<std::string, std::string> out{tip ? tip : "", secondary ? secondary : ""};
        g_free(tip);
        g_free(secondary);
        return out;
    };
    EXPECT_EQ(cue(), std::make_pair(spec.ok_held_text, spec.ok_held_text));
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    ASSERT_TRUE(shell.run_until([] { return true; }, 1s));
    EXPECT_FALSE(answer.has_value());
    EXPECT_EQ(cue().first, spec.ok_held_text);
    held = false;
    ASSERT_TRUE(shell.run_until([&] { return cue() == std::make_pair(std::string(), std::string()); }, 30s));
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    ASSERT_TRUE(shell.run_until([&] { return answer.has_value() && !shown_message_dialog(); }, 30s));
    EXPECT_TRUE(*answer);
}

}  // namespace message_dialog_window_test
}  // namespace velorn::shell
