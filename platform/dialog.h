// A small dialog framework over Qt Widgets with the shape the clients were
// written for: a modal dialog built from a template of numbered controls,
// control objects found by id, numbered timers, and an ordered message map
// that routes button clicks, slider repaints and timer ticks to handlers.
//
// Behaviour kept from the original platform because the clients rely on it:
// - tab order is template order; the first tab stop has the focus on open;
// - Escape and the IDCANCEL button end the dialog with IDCANCEL (OnCancel);
// - Enter clicks the focused push button; elsewhere it issues IDOK (OnOK,
//   which runs UpdateData(true), i.e. DoDataExchange, then ends with IDOK);
// - control notifications are held back while UpdateData runs;
// - a dialog ended before DoModal never shows a window.
//
// For tests and screen readers: each control's widget is named "control<id>"
// (the dialog "dialog<template id>"); a list, slider or edit box takes its
// accessible name from the static text just above it or left of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QFont;
class QWidget;
class QDialog;
class QTimer;
class QEventLoop;

using UINT_PTR = std::uintptr_t;
using LRESULT = std::intptr_t;

inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

// ---------------------------------------------------------------- templates

enum class ControlKind { PushButton, ListBox, StaticText, Trackbar, EditBox };

// Styles that change behaviour or look. Window styles:
inline constexpr unsigned WS_TABSTOP = 1u << 0;
inline constexpr unsigned WS_DISABLED = 1u << 1;
inline constexpr unsigned WS_VSCROLL = 1u << 2;
inline constexpr unsigned WS_HSCROLL = 1u << 3;
inline constexpr unsigned WS_BORDER = 1u << 4;
inline constexpr unsigned WS_GROUP = 1u << 5;
// List box: sorted (absent: lines stay in the order added).
inline constexpr unsigned LBS_SORT = 1u << 8;
// Push button: the default button (none of the clients' buttons is).
inline constexpr unsigned BS_DEFPUSHBUTTON = 1u << 9;
// Edit box: scrolls horizontally; read-only; right-aligned (WS_EX_RIGHT).
inline constexpr unsigned ES_AUTOHSCROLL = 1u << 10;
inline constexpr unsigned ES_READONLY = 1u << 11;
inline constexpr unsigned WS_EX_RIGHT = 1u << 12;
// Trackbar: no tick marks.
inline constexpr unsigned TBS_NOTICKS = 1u << 13;

// Dialog styles: a system menu (and with it a close box). Neither client has one.
inline constexpr unsigned WS_SYSMENU = 1u << 16;

struct ControlTemplate {
  ControlKind kind;
  int id;  // -1 for static texts that nothing refers to
  const char* text;
  int x, y, cx, cy;  // dialog units
  unsigned style;
};

struct DialogTemplate {
  int id;
  const char* caption;
  int x, y, cx, cy;  // dialog units
  const char* fontName;
  int pointSize;
  unsigned style;
  std::vector<ControlTemplate> controls;  // in template (= tab) order
};

// ---------------------------------------------------------------- controls

// The window object of one control of a shown dialog. Owned by the dialog;
// valid only while its window exists.
class CWnd {
 public:
  virtual ~CWnd();
  CWnd(const CWnd&) = delete;
  CWnd& operator=(const CWnd&) = delete;

  int GetDlgCtrlID() const { return m_id; }
  void EnableWindow(bool enable);
  bool IsWindowEnabled() const;
  // Plain text: nothing in it is interpreted as markup.
  void SetWindowText(const char* text);
  std::string GetWindowText() const;

  // The Qt widget underneath, for tests and accessibility.
  QWidget* GetWidget() const { return m_widget; }

 protected:
  CWnd(QWidget* widget, int id) : m_widget(widget), m_id(id) {}

 private:
  friend class CDialog;
  QWidget* m_widget;  // owned by the dialog window
  int m_id;
};

class CButton : public CWnd {
 public:
  using CWnd::CWnd;
};

class CStatic : public CWnd {
 public:
  using CWnd::CWnd;
};

class CEdit : public CWnd {
 public:
  using CWnd::CWnd;
};

class CListBox : public CWnd {
 public:
  using CWnd::CWnd;
  // Appends one line (line feeds included) as plain text; returns its index.
  int AddString(const char* text);
  void ResetContent();
  int GetCount() const;
  std::string GetText(int index) const;
};

class CSliderCtrl : public CWnd {
 public:
  using CWnd::CWnd;
  // redraw is accepted for fidelity; Qt repaints on its own schedule.
  void SetRangeMin(int minimum, bool redraw);
  void SetRangeMax(int maximum, bool redraw);
  void SetPos(int position);
  int GetPos() const;
};

// ---------------------------------------------------------------- messages

struct NMHDR {
  int idFrom;
  unsigned code;
};
// The slider's paint notification: sent once each time a slider repaints.
inline constexpr unsigned NM_CUSTOMDRAW = 0xFFFFFFF4u;  // (unsigned)-12

struct CDataExchange {
  bool m_bSaveAndValidate;
};

class CDialog;

// An ordered list of handlers; the first entry that matches a message gets
// it. What no entry takes, CDialog handles itself (IDOK, IDCANCEL).
class MessageMap {
 public:
  template <class D>
  MessageMap& OnWmTimer(void (D::*handler)(UINT_PTR)) {
    m_entries.push_back({Kind::Timer, 0, 0,
                         [handler](CDialog& d, const Args& a) {
                           (static_cast<D&>(d).*handler)(a.timerId);
                         }});
    return *this;
  }
  template <class D>
  MessageMap& OnBnClicked(int id, void (D::*handler)()) {
    m_entries.push_back({Kind::Command, id, 0, [handler](CDialog& d, const Args&) {
                           (static_cast<D&>(d).*handler)();
                         }});
    return *this;
  }
  template <class D>
  MessageMap& OnNotify(unsigned code, int id, void (D::*handler)(NMHDR*, LRESULT*)) {
    m_entries.push_back({Kind::Notify, id, code, [handler](CDialog& d, const Args& a) {
                           (static_cast<D&>(d).*handler)(a.header, a.result);
                         }});
    return *this;
  }

 private:
  friend class CDialog;
  enum class Kind { Timer, Command, Notify };
  struct Args {
    UINT_PTR timerId;
    NMHDR* header;
    LRESULT* result;
  };
  struct Entry {
    Kind kind;
    int id;
    unsigned code;
    std::function<void(CDialog&, const Args&)> call;
  };
  std::vector<Entry> m_entries;
};

// ---------------------------------------------------------------- dialog

class CDialog {
 public:
  explicit CDialog(const DialogTemplate& dialogTemplate);
  virtual ~CDialog();
  CDialog(const CDialog&) = delete;
  CDialog& operator=(const CDialog&) = delete;

  // Creates the window, runs the modal loop until the dialog ends, destroys
  // the window and returns the end result (-1 if the window could not be made).
  // A dialog already ended returns that result at once and shows nothing.
  std::intptr_t DoModal();

  // Modeless use, for tests: Create builds and shows the window and runs
  // OnInitDialog; events then flow while the caller spins the event loop.
  bool Create();
  void DestroyWindow();
  bool IsEnded() const { return m_bEnded; }
  int GetResult() const { return m_nResult; }
  // The dialog's window (null while it does not exist).
  QDialog* GetWindow() const { return m_window.get(); }

  // Ends the dialog with result; safe to call before the window exists.
  void EndDialog(int result);

  // Ticks OnTimer with id every period until killed or the window goes;
  // never sooner than a whole period after the tick before, often a little
  // later. Returns id (0 while there is no window).
  UINT_PTR SetTimer(UINT_PTR id, unsigned elapseMilliseconds);
  bool KillTimer(UINT_PTR id);
  // The period of the running timer id, as its window's timer holds it.
  std::optional<std::chrono::milliseconds> TimerPeriod(UINT_PTR id) const;

  // The control with this id, or null (no window, no such id, other kind).
  CWnd* GetDlgItem(int id) const;
  template <class T>
  T* GetDlgItem(int id) const {
    return dynamic_cast<T*>(GetDlgItem(id));
  }

  // Runs DoDataExchange with control notifications held back.
  bool UpdateData(bool saveAndValidate);

  // Delivers a command as a click of control id would (IDOK, IDCANCEL, ...).
  void SendCommand(int id);

 protected:
  virtual void DoDataExchange(CDataExchange* pDX);
  virtual const MessageMap& GetMessageMap() const;
  virtual bool OnInitDialog();  // UpdateData(false)
  void OnOK();                  // UpdateData(true), then EndDialog(IDOK)
  void OnCancel();              // EndDialog(IDCANCEL)

 private:
  class Window;
  friend class Window;
  // Dialog units to pixels for the dialog's font.
  struct Units {
    explicit Units(const QFont& font);
    int X(int dlu) const;
    int Y(int dlu) const;
    int baseX;
    int baseY;
  };
  void BuildControls();
  Units SetUpWindow();  // caption, frame, font and size
  std::unique_ptr<CWnd> MakeControl(const ControlTemplate& c);
  // One per kind of control: its widget, styled from the template.
  std::unique_ptr<CWnd> MakePushButton(const ControlTemplate& c);
  std::unique_ptr<CWnd> MakeListBox(const ControlTemplate& c);
  std::unique_ptr<CWnd> MakeStaticText(const ControlTemplate& c);
  std::unique_ptr<CWnd> MakeTrackbar(const ControlTemplate& c);
  std::unique_ptr<CWnd> MakeEditBox(const ControlTemplate& c);
  void PlaceControl(const ControlTemplate& c, QWidget& widget, const Units& units,
                    QWidget*& previousTabStop) const;
  int DefaultCommand() const;  // what Enter issues off a push button
  void DispatchCommand(int id);
  void DispatchNotify(int id, unsigned code);
  void DispatchTimer(UINT_PTR id);
  bool Dispatch(MessageMap::Kind kind, int id, unsigned code, UINT_PTR timerId);

  const DialogTemplate& m_template;
  std::unique_ptr<QDialog> m_window;
  std::map<int, std::unique_ptr<CWnd>> m_controls;
  std::map<UINT_PTR, QTimer*> m_timers;  // children of m_window
  bool m_bEnded = false;
  int m_nResult = 0;
  bool m_bInUpdateData = false;
  QEventLoop* m_loop = nullptr;  // the running modal loop, if any
};
