#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/gtk_dialogs.hpp"
#include "tests/platform/gtk_loop.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::platform {
namespace {

namespace fs = std::filesystem;
using test::run_gtk_until;

// The visible toplevel of type `type`, once it shows.
GtkWidget* shown_window(GType type) {
    GtkWidget* found = nullptr;
    run_gtk_until([&] {
        GList* windows = gtk_window_list_toplevels();
        for (GList* l = windows; l && !found; l = l->next)
            if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
                found = GTK_WIDGET(l->data);
        g_list_free(windows);
        return found != nullptr;
    });
    return found;
}

std::vector<fs::path> selected(GtkFileChooser* chooser) {
    std::vector<fs::path> out;
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* l = names; l; l = l->next) out.emplace_back(static_cast<char*>(l->data));
    g_slist_free_full(names, g_free);
    std::sort(out.begin(), out.end());
    return out;
}

// The chooser's list of files: its one tree view that allows several rows to be selected.
GtkTreeView* file_list(GtkWidget* widget) {
    if (GTK_IS_TREE_VIEW(widget) && gtk_tree_selection_get_mode(gtk_tree_view_get_selection(
                                        GTK_TREE_VIEW(widget))) == GTK_SELECTION_MULTIPLE)
        return GTK_TREE_VIEW(widget);
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GtkTreeView* found = nullptr;
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer data) {
            auto* out = static_cast<GtkTreeView**>(data);
            if (!*out) *out = file_list(child);
        },
        &found);
    return found;
}

std::vector<std::string> filter_names(GtkFileChooser* chooser) {
    std::vector<std::string> out;
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    for (GSList* l = filters; l; l = l->next)
        out.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(l->data)));
    g_slist_free(filters);
    return out;
}

class GtkDialogsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::gtk_display_open()) GTEST_SKIP() << test::gtk_display_missing();
        fs::create_directory(temp.path() / "inner");
    }

    // Asks from a worker thread, as features do.
    template <class F>
    void ask_from_worker(F ask) {
        std::thread(ask).join();
    }

    test::TempDir temp;
    GtkDialogs dialogs;
};

TEST_F(GtkDialogsTest, PickFilesAnswersTheChosenFiles) {
    std::optional<Result<std::optional<std::vector<fs::path>>>> answer;
    const fs::path pictures = temp.path() / "pictures";
    fs::create_directory(pictures);
    for (const char* name : {"a.txt", "b.png", "c.png"}) std::ofstream(pictures / name) << name;
    FilesRequest request{
        "Dosya seç", pictures, {{"Resimler", {"*.png"}}, {"Metin", {"*.txt"}}}, FileCount::Many};
    ask_from_worker([&] { dialogs.pick_files(request, [&](auto r) { answer = std::move(r); }); });

    auto* chooser = shown_window(GTK_TYPE_FILE_CHOOSER_DIALOG);
    ASSERT_NE(chooser, nullptr) << "no file chooser showed";
    EXPECT_EQ(filter_names(GTK_FILE_CHOOSER(chooser)), (std::vector<std::string>{"Resimler", "Metin"}));
    EXPECT_TRUE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(chooser)));
    const std::vector<fs::path> wanted = {pictures / "b.png", pictures / "c.png"};
    // Select one file through the chooser (it loads the folder), then all the filter shows, as Ctrl+A
    // would: selecting files one by one through the API replaces the selection each time.
    gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(chooser), wanted[0].c_str());
    ASSERT_TRUE(run_gtk_until([&] { return selected(GTK_FILE_CHOOSER(chooser)).size() == 1; }));
    GtkTreeView* files = file_list(chooser);
    ASSERT_NE(files, nullptr);
    gtk_tree_selection_select_all(gtk_tree_view_get_selection(files));
    EXPECT_EQ(selected(GTK_FILE_CHOOSER(chooser)), wanted) << "the filter should hide a.txt";
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);

    ASSERT_TRUE(run_gtk_until([&] { return answer.has_value(); }));
    ASSERT_TRUE(*answer) << answer->error().text();
    ASSERT_TRUE(answer->value());
    auto chosen = *answer->value();
    std::sort(chosen.begin(), chosen.end());
    EXPECT_EQ(chosen, wanted);
}

TEST_F(GtkDialogsTest, PickFolderAnswersTheFolderOrNoneWhenCancelled) {
    for (bool accept : {true, false}) {
        SCOPED_TRACE(accept ? "accepted" : "cancelled");
        std::optional<Result<std::optional<fs::path>>> answer;
        ask_from_worker([&] {
            dialogs.pick_folder({"Klasör seç", temp.path() / "inner"},
                                [&](auto r) { answer = std::move(r); });
        });
        auto* chooser = shown_window(GTK_TYPE_FILE_CHOOSER_DIALOG);
        ASSERT_NE(chooser, nullptr);
        ASSERT_TRUE(run_gtk_until([&] {
            char* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
            bool there = folder && fs::path(folder) == temp.path() / "inner";
            g_free(folder);
            return there;
        }));
        gtk_dialog_response(GTK_DIALOG(chooser), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
        ASSERT_TRUE(run_gtk_until([&] { return answer.has_value(); }));
        ASSERT_TRUE(*answer) << answer->error().text();
        if (accept)
            EXPECT_EQ(answer->value(), temp.path() / "inner");
        else
            EXPECT_EQ(answer->value(), std::nullopt);
    }
}

TEST_F(GtkDialogsTest, SaveFileAnswersTheTarget) {
    std::optional<Result<std::optional<fs::path>>> answer;
    ask_from_worker([&] {
        dialogs.save_file({"Kaydet", temp.path(), "rapor.txt", {}}, [&](auto r) { answer = std::move(r); });
    });
    auto* chooser = shown_window(GTK_TYPE_FILE_CHOOSER_DIALOG);
    ASSERT_NE(chooser, nullptr);
    char* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser));
    EXPECT_STREQ(name, "rapor.txt");
    g_free(name);
    ASSERT_TRUE(run_gtk_until([&] {
        char* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
        bool there = folder && fs::path(folder) == temp.path();
        g_free(folder);
        return there;
    }));
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(run_gtk_until([&] { return answer.has_value(); }));
    ASSERT_TRUE(*answer) << answer->error().text();
    EXPECT_EQ(answer->value(), temp.path() / "rapor.txt");
}

enum class Reply { ClickConfirm, ClickCancel, CloseWindow };

TEST_F(GtkDialogsTest, MessageAnswersByButtonAndCountsClosingAsCancel) {
    const struct {
        Reply reply;
        MessageAnswer expected;
    } cases[] = {
        {Reply::ClickConfirm, MessageAnswer::Confirmed},
        {Reply::ClickCancel, MessageAnswer::Cancelled},
        {Reply::CloseWindow, MessageAnswer::Cancelled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.reply));
        std::optional<Result<MessageAnswer>> answer;
        MessageRequest request{MessageKind::Question, "Silinsin mi?", "rapor_2.pdf kalıcı olarak silinecek.",
                               "Sil_Evet", std::string("Vazgeç")};
        ask_from_worker([&] { dialogs.message(request, [&](auto r) { answer = std::move(r); }); });
        auto* box = shown_window(GTK_TYPE_MESSAGE_DIALOG);
        ASSERT_NE(box, nullptr);
        GtkWidget* confirm = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), GTK_RESPONSE_ACCEPT);
        GtkWidget* cancel = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), GTK_RESPONSE_CANCEL);
        ASSERT_NE(confirm, nullptr);
        ASSERT_NE(cancel, nullptr);
        EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(confirm)), "Sil_Evet");
        EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(cancel)), "Vazgeç");
        switch (c.reply) {
            case Reply::ClickConfirm:
                gtk_button_clicked(GTK_BUTTON(confirm));
                break;
            case Reply::ClickCancel:
                gtk_button_clicked(GTK_BUTTON(cancel));
                break;
            case Reply::CloseWindow:
                gtk_window_close(GTK_WINDOW(box));
                break;
        }
        ASSERT_TRUE(run_gtk_until([&] { return answer.has_value(); }));
        ASSERT_TRUE(*answer) << answer->error().text();
        EXPECT_EQ(**answer, c.expected);
    }
}

// Without a display to open, a dialog answers "unavailable" (run in a child that has none).
TEST(GtkDialogs, WithoutADisplayTheAnswerIsAnError) {
    const auto child = test::run_without_display("GtkDialogs.DISABLED_WithoutADisplay");
    EXPECT_TRUE(child.passed) << child.output;
}

TEST(GtkDialogs, DISABLED_WithoutADisplay) {
    ASSERT_FALSE(test::gtk_display_open());
    GtkDialogs dialogs;
    std::optional<Result<std::optional<fs::path>>> answer;
    std::thread([&] {
        dialogs.pick_folder({"Klasör seç", std::nullopt}, [&](auto r) { answer = std::move(r); });
    }).join();
    ASSERT_TRUE(run_gtk_until([&] { return answer.has_value(); }));
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error().code, "unavailable");
}

}  // namespace
}  // namespace velorn::platform
