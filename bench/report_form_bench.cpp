// How long the error-report form takes to show a body on a real display:
// from the call until the form's first frame has been painted, when the
// bench closes it. Needs DISPLAY (scripts/with-services provides an X
// server); without one the form goes to standard error and the bench skips.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <string>

#include "platform/ui.h"

namespace {

using namespace zorp;

// Closes the first dialog once it has painted a frame on the screen.
struct FirstPaintCloser {
  guint Timer = 0;
  GtkWidget* Watched = nullptr;
  bool Closed = false;

  static void OnPainted(GdkFrameClock*, gpointer data) {
    auto* self = static_cast<FirstPaintCloser*>(data);
    if (self->Closed || !gtk_widget_get_mapped(self->Watched)) return;
    self->Closed = true;
    gtk_dialog_response(GTK_DIALOG(self->Watched), GTK_RESPONSE_CLOSE);
  }

  static gboolean Poll(gpointer data) {
    auto* self = static_cast<FirstPaintCloser*>(data);
    if (self->Watched) return G_SOURCE_CONTINUE;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
      GtkWidget* widget = GTK_WIDGET(w->data);
      if (!GTK_IS_DIALOG(widget) || !gtk_widget_get_realized(widget)) continue;
      GdkFrameClock* clock = gtk_widget_get_frame_clock(widget);
      if (!clock) continue;
      self->Watched = widget;
      g_signal_connect(clock, "after-paint", G_CALLBACK(OnPainted), self);
      break;
    }
    g_list_free(windows);
    return G_SOURCE_CONTINUE;
  }
};

std::string Body(int shape, size_t size) {
  std::string text;
  text.reserve(size);
  switch (shape) {
    case 0:  // one line, no break at all
      text.assign(size, 'x');
      break;
    case 1:  // sentences, but no line break
      while (text.size() < size) text += "The server could not find the page you asked for. ";
      break;
    case 2:  // every byte value, many of them not UTF-8
      for (size_t i = 0; i < size; ++i) text += static_cast<char>(i * 7 % 256);
      break;
  }
  text.resize(size);
  return text;
}

void BM_ShowReportForm(benchmark::State& state) {
  static std::unique_ptr<UserInterface> ui = CreateGtkUserInterface();
  if (!g_getenv("DISPLAY") || !gdk_display_get_default()) {
    state.SkipWithError("no display");
    return;
  }
  const std::string text =
      "Trellumo Error: Failed to send ZORP Version to the URL http://x (Status Code: 500).\r\n\r\n"
      "Headers received from that URL:\r\n\r\n\r\n\r\nContent received from that URL:\r\n\r\n" +
      Body(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  for (auto _ : state) {
    FirstPaintCloser closer;
    closer.Timer = g_timeout_add(2, FirstPaintCloser::Poll, &closer);
    ui->ShowTextForm("Error Report - Trellumo Processor", text);
    g_source_remove(closer.Timer);
  }
  state.SetLabel(state.range(0) == 0   ? "one word"
                 : state.range(0) == 1 ? "sentences, no line break"
                                       : "every byte value");
}
BENCHMARK(BM_ShowReportForm)
    ->ArgsProduct({{0, 1, 2}, {64 << 10, 1 << 20}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
