// The graphical alert presenter: a modal GTK 3 dialog. Built as a shared
// module that the alert service loads at run time, so that only programs that
// carry it ever touch GTK. Calls come one at a time (the service serializes
// its alerts), so GTK is never used by two threads at once.
#include <gtk/gtk.h>

#include <algorithm>
#include <string>

#include "platform/alerts/AlertPlugin.h"

namespace {

constexpr int kWrapChars = 60;
// Longer texts go into a scrolled text view, which lays out what is visible first.
constexpr size_t kLabelLimit = 600;
// Pango's line breaking takes time with the square of a run's length when a
// run offers no break; one is offered after this many characters.
constexpr int kLongestRun = 60;
constexpr int kMinTextViewWidth = 440;

struct Shown {
    const MacPlatformAlert* alert;
    int buttonCount;
};

const char* IconName(int kind) {
    switch (kind) {
    case 0: return "dialog-error";
    case 1: return "dialog-information";
    case 2: return "dialog-warning";
    default: return nullptr;
    }
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text with a zero-width space in every run of kLongestRun characters
// without a blank, so that it wraps quickly and anywhere.
std::string WithBreaks(const char* text) {
    std::string out;
    int run = 0;
    for (const char* p = text; *p; ++p) {
        const bool startsCharacter = (static_cast<unsigned char>(*p) & 0xC0) != 0x80;
        if (startsCharacter && run >= kLongestRun) {
            out += "\xE2\x80\x8B";
            run = 0;
        }
        out += *p;
        if (IsSpace(*p)) run = 0;
        else if (startsCharacter) ++run;
    }
    return out;
}

int CharacterCount(const std::string& text) {
    int count = 0;
    for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

// Breaks inside a run get no hyphen: a hyphen would read as part of a name or path.
GtkWidget* WrappedLabel(const std::string& text, bool heading) {
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_max_width_chars(GTK_LABEL(label), kWrapChars);
    // The dialog's height is measured at the label's least width: one that
    // holds a whole line keeps a wrapped text from making it needlessly tall.
    gtk_label_set_width_chars(GTK_LABEL(label), std::min(kWrapChars, CharacterCount(text)));
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_selectable(GTK_LABEL(label), TRUE);
    gtk_widget_set_can_focus(label, FALSE);  // keeps the focus on the default button
    PangoAttrList* attributes = pango_attr_list_new();
    pango_attr_list_insert(attributes, pango_attr_insert_hyphens_new(FALSE));
    if (heading) {
        pango_attr_list_insert(attributes, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
        pango_attr_list_insert(attributes, pango_attr_scale_new(1.15));
    }
    gtk_label_set_attributes(GTK_LABEL(label), attributes);
    pango_attr_list_unref(attributes);
    return label;
}

GtkWidget* ReadOnlyTextView(const std::string& text, bool heading) {
    GtkWidget* view = gtk_text_view_new();
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
    gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(view), FALSE);
    gtk_widget_set_can_focus(view, FALSE);
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    GtkTextTag* style = gtk_text_buffer_create_tag(buffer, nullptr, nullptr);
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(style), "insert-hyphens"))  // newer GTK only
        g_object_set(style, "insert-hyphens", FALSE, nullptr);
    if (heading) g_object_set(style, "weight", PANGO_WEIGHT_BOLD, nullptr);
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    gtk_text_buffer_insert_with_tags(buffer, &end, text.data(), int(text.size()), style, nullptr);
    return view;
}

// Half the screen's height at most; longer texts scroll.
int MaxTextHeight() {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return 400;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    return area.height / 2;
}

bool IsLong(const std::string& text) { return text.size() > kLabelLimit; }

// A long text scrolls in a box of its share of half the screen's height.
GtkWidget* Scrolled(GtkWidget* view, int longTexts) {
    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_widget_set_size_request(scroller, kMinTextViewWidth, MaxTextHeight() / longTexts);
    gtk_container_add(GTK_CONTAINER(scroller), view);
    return scroller;
}

GtkWidget* TextArea(const MacPlatformAlert& alert) {
    const std::string texts[2] = {WithBreaks(alert.title), WithBreaks(alert.message ? alert.message : "")};
    const int longTexts = int(IsLong(texts[0])) + int(IsLong(texts[1]));
    GtkWidget* area = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    for (int i = 0; i < 2; ++i) {
        if (i == 1 && texts[i].empty()) continue;
        const bool heading = i == 0;
        const bool scrolls = IsLong(texts[i]);
        GtkWidget* shown = scrolls ? Scrolled(ReadOnlyTextView(texts[i], heading), longTexts)
                                   : WrappedLabel(texts[i], heading);
        gtk_box_pack_start(GTK_BOX(area), shown, scrolls, scrolls, 0);
    }
    return area;
}

GtkWidget* Body(const MacPlatformAlert& alert) {
    GtkWidget* body = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(body), 12);
    if (const char* icon = IconName(alert.kind)) {
        GtkWidget* image = gtk_image_new_from_icon_name(icon, GTK_ICON_SIZE_DIALOG);
        gtk_widget_set_valign(image, GTK_ALIGN_START);
        gtk_box_pack_start(GTK_BOX(body), image, FALSE, FALSE, 0);
    }
    gtk_box_pack_start(GTK_BOX(body), TextArea(alert), TRUE, TRUE, 0);
    return body;
}

// Escape takes the cancel button; without one it does nothing.
gboolean OnKeyPress(GtkWidget* dialog, GdkEventKey* event, gpointer data) {
    if (event->keyval != GDK_KEY_Escape) return FALSE;
    const Shown* shown = static_cast<const Shown*>(data);
    if (shown->alert->cancelButton) gtk_dialog_response(GTK_DIALOG(dialog), shown->alert->cancelButton);
    return TRUE;
}

// Closing the window is the cancel button; a one-button alert closes with its
// button; any other must be answered with a button (0: none).
int CloseAnswer(const Shown& shown) {
    if (shown.alert->cancelButton) return shown.alert->cancelButton;
    return shown.buttonCount == 1 ? 1 : 0;
}

gboolean OnDelete(GtkWidget* dialog, GdkEvent*, gpointer data) {
    if (int answer = CloseAnswer(*static_cast<const Shown*>(data))) gtk_dialog_response(GTK_DIALOG(dialog), answer);
    return TRUE;
}

// Right to left as numbered: the default slot at the right end.
GtkWidget* AddButtons(GtkWidget* dialog, const MacPlatformAlert& alert, int& count) {
    GtkWidget* defaultButton = nullptr;
    count = 0;
    for (int number = 3; number >= 1; --number) {
        const char* title = alert.buttons[number - 1];
        if (!title) continue;
        GtkWidget* button = gtk_button_new_with_label(title);  // no mnemonics: titles are shown as they are
        gtk_widget_set_can_default(button, TRUE);
        gtk_dialog_add_action_widget(GTK_DIALOG(dialog), button, number);
        ++count;
        if (number == alert.defaultButton) defaultButton = button;
    }
    return defaultButton;
}

void DrainEvents() {
    while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int MacPlatformAlertPluginStart(int version) {
    if (version != MACPLATFORM_ALERT_PLUGIN_VERSION) return 0;
    return gtk_init_check(nullptr, nullptr) ? 1 : 0;
}

extern "C" __attribute__((visibility("default"))) int MacPlatformAlertPluginRun(const MacPlatformAlert* alert) {
    if (!alert || !alert->title) return 0;
    GtkWidget* dialog = gtk_dialog_new();
    gtk_window_set_title(GTK_WINDOW(dialog), g_get_prgname() ? g_get_prgname() : "Alert");
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);  // started from a file manager: never hidden behind it
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_urgency_hint(GTK_WINDOW(dialog), TRUE);
    gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), Body(*alert), TRUE, TRUE, 0);
    Shown shown{alert, 0};
    GtkWidget* defaultButton = AddButtons(dialog, *alert, shown.buttonCount);
    g_signal_connect(dialog, "key-press-event", G_CALLBACK(OnKeyPress), &shown);
    g_signal_connect(dialog, "delete-event", G_CALLBACK(OnDelete), &shown);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), alert->defaultButton);
    gtk_widget_show_all(dialog);
    if (defaultButton) gtk_widget_grab_focus(defaultButton);
    g_object_ref(dialog);  // stays valid even when something else destroys the window
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    if (response == GTK_RESPONSE_NONE) response = CloseAnswer(shown);  // the window was destroyed from outside
    gtk_widget_destroy(dialog);
    g_object_unref(dialog);
    DrainEvents();  // lets the window vanish before the program goes on
    return response >= 1 && response <= 3 && alert->buttons[response - 1] ? response : 0;
}
