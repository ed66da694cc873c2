// The tray library over GTK 3 and Ayatana AppIndicator 3 (an internal header: the entry
// point uses tray.h; the real-window test inspects the menu through it).
//
// Every operation may be called from any thread: it is handed to the GTK main loop as an
// idle callback, and idle callbacks run in the order they were added, so the menu is built
// in call order. Nothing waits for the loop, so an operation issued after the loop ended is
// simply never carried out.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "tray/menu.h"

namespace vesk::tray {

// One row of the menu as the toolkit holds it.
struct MenuRow {
  bool separator = false;
  std::string title;
  std::string tooltip;
  bool enabled = true;
};

class GtkLibrary : public Library {
 public:
  GtkLibrary();
  ~GtkLibrary() override;

  // Writes the icon folder and creates the indicator with its (empty) menu. Main thread,
  // after the toolkit was initialised.
  vesk::Status Create();

  void SetIcon(std::string_view png) override;
  void SetTitle(std::string_view title) override;
  void SetTooltip(std::string_view tooltip) override;
  ItemId AddItem(std::string_view title, std::string_view tooltip,
                 std::function<void()> on_click) override;
  void Disable(ItemId item) override;
  void AddSeparator() override;
  void SetItemTitle(ItemId item, std::string_view title) override;
  void Quit() override;

  // For tests, from another thread while the loop runs (each waits for the loop, at most
  // 10 seconds): the menu's rows, the indicator's title, and a click on the row at `index`.
  std::vector<MenuRow> Rows();
  std::string Title();
  void Activate(size_t index);
  // Pops the menu up near the screen's top left corner; true once it is on screen.
  bool PopUp();
  // The PNG file the indicator shows.
  std::string IconPath() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Runs the tray on GTK. `started`, when given, is called on the main thread just before
// the loop starts (tests use it to reach the library).
vesk::Status RunGtk(const Actions& actions, Clock* clock,
                    const std::function<void(GtkLibrary&)>& started);

}  // namespace vesk::tray
