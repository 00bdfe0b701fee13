#include "platform/dialog.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QDialog>
#include <QEventLoop>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QSlider>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace {

QString FromText(const char* text) { return QString::fromUtf8(text ? text : ""); }

std::string ToText(const QString& text) { return text.toStdString(); }

// Windows' MulDiv: a * b / c rounded half away from zero.
int MulDiv(int a, int b, int c) {
  const long long product = static_cast<long long>(a) * b;
  const long long half = c / 2;
  return static_cast<int>(product >= 0 ? (product + half) / c : (product - half) / c);
}

bool Has(unsigned style, unsigned flag) { return (style & flag) != 0; }

// Windows takes the label of a list, slider or edit box from a static text
// beside it; we pick the static text nearest above it or left of it on its row.
const ControlTemplate* FindLabel(const DialogTemplate& t, const ControlTemplate& c) {
  const ControlTemplate* best = nullptr;
  int bestDistance = std::numeric_limits<int>::max();
  for (const ControlTemplate& s : t.controls) {
    if (s.kind != ControlKind::StaticText) continue;
    int distance = -1;
    const bool overlapsColumns = s.x < c.x + c.cx && c.x < s.x + s.cx;
    const int middleY = s.y + s.cy / 2;
    if (s.y + s.cy <= c.y && overlapsColumns) {
      distance = c.y - (s.y + s.cy);
    } else if (s.x + s.cx <= c.x && middleY >= c.y && middleY < c.y + c.cy) {
      distance = c.x - (s.x + s.cx);
    }
    if (distance >= 0 && distance < bestDistance) {
      best = &s;
      bestDistance = distance;
    }
  }
  return best;
}

}  // namespace

// ---------------------------------------------------------------- controls

CWnd::~CWnd() = default;

void CWnd::EnableWindow(bool enable) { m_widget->setEnabled(enable); }

bool CWnd::IsWindowEnabled() const { return m_widget->isEnabled(); }

void CWnd::SetWindowText(const char* text) {
  const QString value = FromText(text);
  if (auto* button = qobject_cast<QAbstractButton*>(m_widget)) {
    button->setText(value);
  } else if (auto* label = qobject_cast<QLabel*>(m_widget)) {
    label->setText(value);  // the label's format is PlainText
  } else if (auto* edit = qobject_cast<QLineEdit*>(m_widget)) {
    edit->setText(value);
  } else {
    m_widget->setWindowTitle(value);
  }
}

std::string CWnd::GetWindowText() const {
  if (auto* button = qobject_cast<QAbstractButton*>(m_widget)) return ToText(button->text());
  if (auto* label = qobject_cast<QLabel*>(m_widget)) return ToText(label->text());
  if (auto* edit = qobject_cast<QLineEdit*>(m_widget)) return ToText(edit->text());
  return ToText(m_widget->windowTitle());
}

namespace {
QListWidget* List(QWidget* w) { return static_cast<QListWidget*>(w); }
QSlider* Slider(QWidget* w) { return static_cast<QSlider*>(w); }

// The trackbar's own default: a page is a fifth of the range.
void ResetPageStep(QSlider* slider) {
  slider->setPageStep(std::max(1, (slider->maximum() - slider->minimum()) / 5));
}
}  // namespace

int CListBox::AddString(const char* text) {
  auto* item = new QListWidgetItem(FromText(text));
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
  List(GetWidget())->addItem(item);  // the list takes ownership
  return List(GetWidget())->row(item);
}

void CListBox::ResetContent() { List(GetWidget())->clear(); }

int CListBox::GetCount() const { return List(GetWidget())->count(); }

std::string CListBox::GetText(int index) const {
  const QListWidgetItem* item = List(GetWidget())->item(index);
  return item ? ToText(item->text()) : std::string();
}

void CSliderCtrl::SetRangeMin(int minimum, bool /*redraw*/) {
  Slider(GetWidget())->setMinimum(minimum);
  ResetPageStep(Slider(GetWidget()));
}

void CSliderCtrl::SetRangeMax(int maximum, bool /*redraw*/) {
  Slider(GetWidget())->setMaximum(maximum);
  ResetPageStep(Slider(GetWidget()));
}

void CSliderCtrl::SetPos(int position) { Slider(GetWidget())->setValue(position); }

int CSliderCtrl::GetPos() const { return Slider(GetWidget())->value(); }

// ---------------------------------------------------------------- window

// The dialog's top-level window: routes the dialog keyboard, the close box
// and the sliders' paints to the CDialog that owns it.
class CDialog::Window : public QDialog {
 public:
  explicit Window(CDialog& owner) : m_owner(owner) {}

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    // Reached only by keys the focused control left alone; QDialog's own
    // default-button and Escape handling must never run.
    switch (event->key()) {
      case Qt::Key_Escape:
        event->accept();
        m_owner.SendCommand(IDCANCEL);
        return;
      case Qt::Key_Return:
      case Qt::Key_Enter: {
        event->accept();
        if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
          button->click();
        } else {
          m_owner.SendCommand(m_owner.DefaultCommand());
        }
        return;
      }
      default:
        QWidget::keyPressEvent(event);  // skips QDialog's handling
    }
  }

  void closeEvent(QCloseEvent* event) override {
    event->ignore();  // ending the dialog hides it
    m_owner.SendCommand(IDCANCEL);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      if (auto* slider = qobject_cast<QSlider*>(watched)) {
        // Before the paint proceeds, as a trackbar's pre-paint notification.
        m_owner.DispatchNotify(slider->property("controlId").toInt(), NM_CUSTOMDRAW);
      }
    }
    return QDialog::eventFilter(watched, event);
  }

 private:
  CDialog& m_owner;
};

// ---------------------------------------------------------------- dialog

CDialog::CDialog(const DialogTemplate& dialogTemplate) : m_template(dialogTemplate) {}

CDialog::~CDialog() { DestroyWindow(); }

std::intptr_t CDialog::DoModal() {
  if (m_bEnded) return m_nResult;
  if (!Create()) return -1;
  if (!m_bEnded) {
    QEventLoop loop;
    m_loop = &loop;
    loop.exec(QEventLoop::DialogExec);
    m_loop = nullptr;
  }
  DestroyWindow();
  return m_nResult;
}

bool CDialog::Create() {
  if (m_window || !qApp) return false;
  m_window = std::make_unique<Window>(*this);
  BuildControls();
  if (OnInitDialog()) {
    // The first tab stop that set-up left enabled gets the focus.
    for (const ControlTemplate& c : m_template.controls) {
      if (!Has(c.style, WS_TABSTOP)) continue;
      CWnd* control = GetDlgItem(c.id);
      if (control && control->IsWindowEnabled()) {
        control->GetWidget()->setFocus(Qt::TabFocusReason);
        break;
      }
    }
  }
  if (m_bEnded) return true;  // ended during set-up: never shown
  m_window->show();  // a parentless QDialog centres itself on the screen
  m_window->activateWindow();
  return true;
}

// Dialog base units from the dialog font, as the original platform takes them.
CDialog::Units::Units(const QFont& font) {
  const QFontMetrics metrics(font);
  baseX = MulDiv(
      metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")), 1, 52);
  baseY = metrics.height();
}

int CDialog::Units::X(int dlu) const { return MulDiv(dlu, baseX, 4); }

int CDialog::Units::Y(int dlu) const { return MulDiv(dlu, baseY, 8); }

void CDialog::BuildControls() {
  const Units units = SetUpWindow();
  QWidget* previousTabStop = nullptr;
  for (const ControlTemplate& c : m_template.controls) {
    std::unique_ptr<CWnd> control = MakeControl(c);
    PlaceControl(c, *control->GetWidget(), units, previousTabStop);
    // Static texts that nothing refers to share id -1; only numbered ones are found.
    if (c.id != -1 || c.kind != ControlKind::StaticText) m_controls[c.id] = std::move(control);
  }
}

CDialog::Units CDialog::SetUpWindow() {
  QDialog& window = *m_window;
  window.setWindowTitle(FromText(m_template.caption));
  Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
  if (Has(m_template.style, WS_SYSMENU)) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
  window.setWindowFlags(flags);
  window.setWindowModality(Qt::ApplicationModal);
  window.setObjectName(QStringLiteral("dialog%1").arg(m_template.id));
  window.setFont(QFont(FromText(m_template.fontName), m_template.pointSize));
  const Units units(window.font());
  window.setFixedSize(units.X(m_template.cx), units.Y(m_template.cy));
  return units;
}

std::unique_ptr<CWnd> CDialog::MakeControl(const ControlTemplate& c) {
  switch (c.kind) {
    case ControlKind::PushButton: return MakePushButton(c);
    case ControlKind::ListBox: return MakeListBox(c);
    case ControlKind::StaticText: return MakeStaticText(c);
    case ControlKind::Trackbar: return MakeTrackbar(c);
    case ControlKind::EditBox: return MakeEditBox(c);
  }
  return MakeStaticText(c);  // not reached: every kind is handled above
}

std::unique_ptr<CWnd> CDialog::MakePushButton(const ControlTemplate& c) {
  auto* button = new QPushButton(FromText(c.text), m_window.get());
  button->setAutoDefault(false);
  button->setDefault(Has(c.style, BS_DEFPUSHBUTTON));
  const int id = c.id;
  QObject::connect(button, &QPushButton::clicked, m_window.get(), [this, id] { DispatchCommand(id); });
  return std::unique_ptr<CWnd>(new CButton(button, c.id));
}

std::unique_ptr<CWnd> CDialog::MakeListBox(const ControlTemplate& c) {
  auto* list = new QListWidget(m_window.get());
  list->setSortingEnabled(Has(c.style, LBS_SORT));
  list->setVerticalScrollBarPolicy(Has(c.style, WS_VSCROLL) ? Qt::ScrollBarAsNeeded
                                                             : Qt::ScrollBarAlwaysOff);
  list->setHorizontalScrollBarPolicy(Has(c.style, WS_HSCROLL) ? Qt::ScrollBarAsNeeded
                                                              : Qt::ScrollBarAlwaysOff);
  list->setTextElideMode(Qt::ElideNone);  // a long line is cut at the edge
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  if (!Has(c.style, WS_BORDER)) list->setFrameShape(QFrame::NoFrame);
  return std::unique_ptr<CWnd>(new CListBox(list, c.id));
}

std::unique_ptr<CWnd> CDialog::MakeStaticText(const ControlTemplate& c) {
  auto* label = new QLabel(m_window.get());
  label->setTextFormat(Qt::PlainText);
  label->setText(FromText(c.text));
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return std::unique_ptr<CWnd>(new CStatic(label, c.id));
}

std::unique_ptr<CWnd> CDialog::MakeTrackbar(const ControlTemplate& c) {
  auto* slider = new QSlider(Qt::Horizontal, m_window.get());
  slider->setTickPosition(Has(c.style, TBS_NOTICKS) ? QSlider::NoTicks : QSlider::TicksBelow);
  slider->setProperty("controlId", c.id);
  slider->installEventFilter(m_window.get());  // its paints reach the dialog
  ResetPageStep(slider);
  return std::unique_ptr<CWnd>(new CSliderCtrl(slider, c.id));
}

std::unique_ptr<CWnd> CDialog::MakeEditBox(const ControlTemplate& c) {
  auto* edit = new QLineEdit(FromText(c.text), m_window.get());
  edit->setReadOnly(Has(c.style, ES_READONLY));
  edit->setAlignment(Has(c.style, WS_EX_RIGHT) ? Qt::AlignRight | Qt::AlignVCenter
                                               : Qt::AlignLeft | Qt::AlignVCenter);
  edit->setFrame(Has(c.style, WS_BORDER));
  return std::unique_ptr<CWnd>(new CEdit(edit, c.id));
}

// What every kind shares: name, place, state, label and place in the tab order.
void CDialog::PlaceControl(const ControlTemplate& c, QWidget& widget, const Units& units,
                           QWidget*& previousTabStop) const {
  widget.setObjectName(QStringLiteral("control%1").arg(c.id));
  widget.setGeometry(units.X(c.x), units.Y(c.y), units.X(c.cx), units.Y(c.cy));
  widget.setEnabled(!Has(c.style, WS_DISABLED));
  // Buttons and static texts are named by their (changing) text already.
  if (c.kind != ControlKind::StaticText && c.kind != ControlKind::PushButton) {
    if (const ControlTemplate* label = FindLabel(m_template, c))
      widget.setAccessibleName(FromText(label->text));
  }
  if (c.kind == ControlKind::StaticText) {
    widget.setFocusPolicy(Qt::NoFocus);
  } else if (Has(c.style, WS_TABSTOP)) {
    widget.setFocusPolicy(Qt::StrongFocus);
    if (previousTabStop) QWidget::setTabOrder(previousTabStop, &widget);
    previousTabStop = &widget;
  } else {
    widget.setFocusPolicy(Qt::ClickFocus);
  }
}

void CDialog::DestroyWindow() {
  if (!m_window) return;
  if (m_loop) m_loop->exit();
  m_timers.clear();    // children of the window
  m_controls.clear();  // their widgets go with the window
  m_window.reset();
}

void CDialog::EndDialog(int result) {
  m_bEnded = true;
  m_nResult = result;
  if (m_window) m_window->hide();
  if (m_loop) m_loop->exit();
}

UINT_PTR CDialog::SetTimer(UINT_PTR id, unsigned elapseMilliseconds) {
  if (!m_window) return 0;
  QTimer*& timer = m_timers[id];
  if (!timer) {
    timer = new QTimer(m_window.get());
    // Qt's default timers may fire up to 5 % early, and a repeating timer
    // keeps to its first schedule, so a late tick is followed by a short
    // interval. A precise timer started again at each tick never fires
    // sooner than its period after the tick before.
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, m_window.get(), [this, id, timer] {
      timer->start();
      DispatchTimer(id);
    });
  }
  timer->start(static_cast<int>(std::min<unsigned>(elapseMilliseconds, std::numeric_limits<int>::max())));
  return id;
}

bool CDialog::KillTimer(UINT_PTR id) {
  const auto it = m_timers.find(id);
  if (it == m_timers.end()) return false;
  QTimer* timer = it->second;
  m_timers.erase(it);
  timer->stop();
  timer->deleteLater();  // may be inside its own tick
  return true;
}

std::optional<std::chrono::milliseconds> CDialog::TimerPeriod(UINT_PTR id) const {
  const auto it = m_timers.find(id);
  if (it == m_timers.end() || !it->second->isActive()) return std::nullopt;
  return std::chrono::milliseconds(it->second->interval());
}

CWnd* CDialog::GetDlgItem(int id) const {
  const auto it = m_controls.find(id);
  return it == m_controls.end() ? nullptr : it->second.get();
}

bool CDialog::UpdateData(bool saveAndValidate) {
  const QScopedValueRollback<bool> inUpdateData(m_bInUpdateData, true);
  CDataExchange dx{saveAndValidate};
  DoDataExchange(&dx);
  return true;
}

void CDialog::SendCommand(int id) {
  if (!Dispatch(MessageMap::Kind::Command, id, 0, 0)) {
    if (id == IDOK) {
      OnOK();
    } else if (id == IDCANCEL) {
      OnCancel();
    }
  }
}

void CDialog::DoDataExchange(CDataExchange* /*pDX*/) {}

const MessageMap& CDialog::GetMessageMap() const {
  static const MessageMap empty;
  return empty;
}

bool CDialog::OnInitDialog() {
  UpdateData(false);
  return true;
}

void CDialog::OnOK() {
  if (!UpdateData(true)) return;
  EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

int CDialog::DefaultCommand() const {
  for (const ControlTemplate& c : m_template.controls) {
    if (c.kind == ControlKind::PushButton && Has(c.style, BS_DEFPUSHBUTTON)) return c.id;
  }
  return IDOK;
}

void CDialog::DispatchCommand(int id) {
  if (m_bInUpdateData) return;  // control notifications are held back
  SendCommand(id);
}

void CDialog::DispatchNotify(int id, unsigned code) {
  if (m_bInUpdateData) return;
  Dispatch(MessageMap::Kind::Notify, id, code, 0);
}

void CDialog::DispatchTimer(UINT_PTR id) { Dispatch(MessageMap::Kind::Timer, 0, 0, id); }

bool CDialog::Dispatch(MessageMap::Kind k, int id, unsigned code, UINT_PTR timerId) {
  NMHDR header{id, code};
  LRESULT result = 0;
  const MessageMap::Args args{timerId, &header, &result};
  for (const MessageMap::Entry& e : GetMessageMap().m_entries) {
    if (e.kind != k) continue;
    if (k == MessageMap::Kind::Command && e.id != id) continue;
    if (k == MessageMap::Kind::Notify && (e.id != id || e.code != code)) continue;
    e.call(*this, args);
    return true;
  }
  return false;
}
