// GTK 3 implementation of the user interface seam.
#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>

#include <cstdio>
#include <string>

#include "platform/ui.h"

namespace zorp {

namespace {

const char* ButtonLabel(DialogButton button) {
  switch (button) {
    case DialogButton::OK:
      return "_OK";
    case DialogButton::Cancel:
      return "_Cancel";
    case DialogButton::Abort:
      return "_Abort";
    case DialogButton::Retry:
      return "_Retry";
    case DialogButton::Ignore:
      return "_Ignore";
    case DialogButton::Yes:
      return "_Yes";
    case DialogButton::No:
      return "_No";
    case DialogButton::Close:
      return "_Close";
    case DialogButton::None:
      break;
  }
  return "_OK";
}

// Response ids of our buttons are positive, as GTK reserves the negative ones.
int ResponseOf(DialogButton button) { return static_cast<int>(button) + 1; }

GtkMessageType MessageTypeOf(DialogType type) {
  switch (type) {
    case DialogType::Warning:
      return GTK_MESSAGE_WARNING;
    case DialogType::Error:
      return GTK_MESSAGE_ERROR;
    case DialogType::Information:
      return GTK_MESSAGE_INFO;
    case DialogType::Confirmation:
      return GTK_MESSAGE_QUESTION;
    case DialogType::Custom:
      return GTK_MESSAGE_OTHER;
  }
  return GTK_MESSAGE_OTHER;
}

// The longest line the report form lays out: a one-line megabyte would take
// the text view minutes, lines of this length a few milliseconds for every
// megabyte. With the view's own wrapping they look the same.
constexpr size_t TextFormLineChars = 1000;

// Runs a dialog modally, keeping it above every window since the program has
// no visible main window of its own.
int RunDialog(GtkWidget* dialog) {
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return response;
}

class GtkUserInterface final : public UserInterface {
 public:
  DialogButton MessageBox(const MessageBoxRequest& request) override {
    gchar* text = g_utf8_make_valid(request.Text.c_str(), static_cast<gssize>(request.Text.size()));
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, MessageTypeOf(request.Type), GTK_BUTTONS_NONE, "%s", text);
    g_free(text);
    gtk_window_set_title(GTK_WINDOW(dialog), request.Caption.c_str());
    for (DialogButton b : request.Buttons) gtk_dialog_add_button(GTK_DIALOG(dialog), ButtonLabel(b), ResponseOf(b));
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), ResponseOf(request.DefaultButton));
    int response = RunDialog(dialog);
    for (DialogButton b : request.Buttons)
      if (ResponseOf(b) == response) return b;
    return DialogButton::Cancel;
  }

  // A fixed form whose client area is exactly the 564 x 305 read-only text;
  // Escape or the window's close button end it.
  void ShowTextForm(const std::string& caption, const std::string& text) override {
    GtkWidget* dialog = gtk_dialog_new();
    gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(dialog), FALSE);
    gtk_window_set_icon_name(GTK_WINDOW(dialog), "zorp6");
    GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_container_set_border_width(GTK_CONTAINER(dialog), 0);
    gtk_container_set_border_width(GTK_CONTAINER(content), 0);
    gtk_box_set_spacing(GTK_BOX(content), 0);
    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_widget_set_size_request(scroller, 564, 305);
    GtkWidget* view = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
    // GTK wants UTF-8; a report may hold any bytes, so invalid ones are shown as replacements.
    gchar* valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
    const std::string shown = BreakLongLines(valid, TextFormLineChars);
    g_free(valid);
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), shown.data(),
                             static_cast<gint>(shown.size()));
    gtk_container_add(GTK_CONTAINER(scroller), view);
    gtk_box_pack_start(GTK_BOX(content), scroller, TRUE, TRUE, 0);
    gtk_widget_show_all(content);
    RunDialog(dialog);
  }

  PrintDialogResult ShowPrintDialog(const PrintDialogRequest& request) override {
    PrintDialogResult result;
    // Only CUPS queues: the printer object cannot print to GTK's own file
    // and LPR pseudo-printers.
    g_object_set(gtk_settings_get_default(), "gtk-print-backends", "cups", nullptr);
    GtkWidget* dialog = gtk_print_unix_dialog_new("Print", nullptr);
    GtkPrintSettings* settings = gtk_print_settings_new();
    if (request.PrinterIndex >= 0 && request.PrinterIndex < static_cast<int>(request.Printers.size()))
      gtk_print_settings_set_printer(settings, request.Printers[request.PrinterIndex].c_str());
    gtk_print_settings_set_n_copies(settings, request.Copies);
    gtk_print_unix_dialog_set_settings(GTK_PRINT_UNIX_DIALOG(dialog), settings);
    g_object_unref(settings);
    gtk_print_unix_dialog_set_manual_capabilities(GTK_PRINT_UNIX_DIALOG(dialog), GTK_PRINT_CAPABILITY_COPIES);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    if (response == GTK_RESPONSE_OK) {
      GtkPrinter* printer = gtk_print_unix_dialog_get_selected_printer(GTK_PRINT_UNIX_DIALOG(dialog));
      GtkPrintSettings* chosen = gtk_print_unix_dialog_get_settings(GTK_PRINT_UNIX_DIALOG(dialog));
      if (printer) {
        result.Accepted = true;
        result.PrinterName = gtk_printer_get_name(printer);
        result.Copies = chosen ? gtk_print_settings_get_n_copies(chosen) : 1;
      }
      if (chosen) g_object_unref(chosen);
    }
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    return result;
  }
};

// Every line break (CR LF, LF or a CR alone) as a line feed: a CR alone
// would make a terminal write the next line over the last one.
std::string TerminalText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
    } else if (i + 1 >= text.size() || text[i + 1] != '\n') {
      out += '\n';
    }
  }
  return out;
}

// Without a display: messages go to standard error, the default answers.
class ConsoleUserInterface final : public UserInterface {
 public:
  DialogButton MessageBox(const MessageBoxRequest& request) override {
    std::fprintf(stderr, "%s: %s\n", request.Caption.c_str(), TerminalText(request.Text).c_str());
    return request.DefaultButton;
  }
  void ShowTextForm(const std::string& caption, const std::string& text) override {
    std::fprintf(stderr, "%s:\n%s\n", caption.c_str(), TerminalText(text).c_str());
  }
  PrintDialogResult ShowPrintDialog(const PrintDialogRequest&) override { return PrintDialogResult{}; }
};

}  // namespace

std::unique_ptr<UserInterface> CreateGtkUserInterface() {
  // The accessibility bridge only adds warnings for a program without windows of its own.
  g_setenv("NO_AT_BRIDGE", "1", FALSE);
  // GTK gets no arguments: the program's own must reach the dispatcher untouched.
  if (gtk_init_check(nullptr, nullptr)) return std::make_unique<GtkUserInterface>();
  return std::make_unique<ConsoleUserInterface>();
}

}  // namespace zorp
