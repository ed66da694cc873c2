/* The boundary between the agent and its tray module, a shared object that holds every use of
 * GTK 3 and Ayatana AppIndicator 3. The agent loads it with dlopen only when it starts with a
 * tray, so no other mode maps the desktop libraries. Plain C: the module shares no C++ types,
 * no static library and no global state with the agent; what it needs (logging, what a click
 * does) comes in through the callbacks.
 *
 * The module exports one function, VESK_TRAY_ENTRY, that returns its function table. A module
 * whose table carries another `abi` number is refused. */
#ifndef VESK_TRAY_MODULE_ABI_H
#define VESK_TRAY_MODULE_ABI_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VESK_TRAY_ABI 1
#define VESK_TRAY_ENTRY "vesk_tray_entry"
#define VESK_TRAY_PROBE_ENTRY "vesk_tray_probe_entry"

/* One menu row; a row without a title is a separator. */
typedef struct vesk_tray_item {
  const char* title;
  const char* tooltip; /* NULL or "" for none */
  int enabled;
} vesk_tray_item;

/* What the tray shows. The module copies what it needs during start. */
typedef struct vesk_tray_menu {
  const unsigned char* icon_png;
  size_t icon_size;
  const char* title;
  const char* tooltip;
  const vesk_tray_item* items;
  size_t item_count;
} vesk_tray_menu;

typedef struct vesk_tray_callbacks {
  void* data;
  /* Once the tray exists, on a thread of the module's own; start joins it before returning. */
  void (*ready)(void* data);
  /* Once per click on an enabled row, on the loop's thread, with the row's index. */
  void (*clicked)(void* data, size_t item);
  /* When the loop has stopped, on the loop's thread, before start returns. */
  void (*exited)(void* data);
  /* A line for the agent's log (no prefix, no newline). */
  void (*log)(void* data, const char* line);
} vesk_tray_callbacks;

typedef struct vesk_tray_module {
  unsigned abi; /* VESK_TRAY_ABI */
  /* Shows the tray and runs its loop on the calling thread, which must be the process's main
   * thread, until stop. Returns 0 after the loop ended; otherwise nonzero, before anything was
   * shown, with a lower-case sentence in err (always terminated, cut to err_size). Called at
   * most once per process. */
  int (*start)(const vesk_tray_menu* menu, const vesk_tray_callbacks* callbacks, char* err,
               size_t err_size);
  /* Ends the loop. Any thread, before or during start, any number of times. */
  void (*stop)(void);
  /* Retitles a row. Any thread while the loop runs; later calls are dropped. */
  void (*set_item_title)(size_t item, const char* title);
} vesk_tray_module;

typedef const vesk_tray_module* (*vesk_tray_entry_fn)(void);

/* For tests of the real loop: each call is answered on the loop (waiting at most 10 seconds),
 * from another thread while start runs. */
typedef struct vesk_tray_probe {
  /* Calls `row` once per menu row, top to bottom; returns the number of rows. */
  size_t (*rows)(void (*row)(void* data, int separator, const char* title, const char* tooltip,
                             int enabled),
                 void* data);
  /* Calls `out` with the indicator's title. */
  void (*title)(void (*out)(void* data, const char* title), void* data);
  /* Clicks the row at `index`. */
  void (*activate)(size_t index);
  /* Pops the menu up near the screen's top left corner; nonzero once it is on screen. */
  int (*pop_up)(void);
  /* The PNG file the indicator shows (valid while start runs). */
  const char* (*icon_path)(void);
} vesk_tray_probe;

typedef const vesk_tray_probe* (*vesk_tray_probe_fn)(void);

#ifdef __cplusplus
}
#endif

#endif /* VESK_TRAY_MODULE_ABI_H */
