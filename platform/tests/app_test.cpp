// The application object and the message box. AfxWinMain makes the one
// QApplication of the process, so this runs in a binary of its own.
#include "platform/app.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <string>

namespace {

struct BoxSeen {
  bool found = false;
  QString caption, text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  Qt::TextFormat format = Qt::AutoText;
  int buttons = 0;
  bool okButton = false;
};

class TestApp : public CWinApp {
 public:
  int initCalls = 0;
  bool hadApplication = false;
  bool registered = false;
  std::string nameSeen;
  BoxSeen box;
  bool boxReturned = false;

  bool InitInstance() override {
    ++initCalls;
    hadApplication = qApp != nullptr;
    registered = AfxGetApp() == this;
    nameSeen = AppName();
    // Dismiss the box once it is up, as a user would with its OK button.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [this, &poll] {
      auto* shown = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!shown) return;
      poll.stop();
      box.found = true;
      box.caption = shown->windowTitle();
      box.text = shown->text();
      box.icon = shown->icon();
      box.format = shown->textFormat();
      box.buttons = static_cast<int>(shown->buttons().size());
      QAbstractButton* ok = shown->button(QMessageBox::Ok);
      box.okButton = ok != nullptr;
      if (ok) ok->click();
    });
    poll.start(10);
    AfxMessageBox("Windows sockets initialization failed.");
    boxReturned = true;
    return false;
  }
};

TestApp theApp;

TEST(Application, AfxWinMainStartsQtRunsInitInstanceAndShowsTheMessageBox) {
  char arg0[] = "/opt/clients/bin/varnel.exe";
  char* argv[] = {arg0, nullptr};
  EXPECT_EQ(AfxWinMain(1, argv), 0);

  EXPECT_EQ(theApp.initCalls, 1);
  EXPECT_TRUE(theApp.hadApplication);
  EXPECT_TRUE(theApp.registered);
  EXPECT_EQ(theApp.nameSeen, "varnel");
  EXPECT_EQ(qApp, nullptr);  // gone again once AfxWinMain returns

  ASSERT_TRUE(theApp.box.found);
  EXPECT_TRUE(theApp.boxReturned);
  EXPECT_EQ(theApp.box.caption, "varnel");
  EXPECT_EQ(theApp.box.text, "Windows sockets initialization failed.");
  EXPECT_EQ(theApp.box.icon, QMessageBox::Warning);
  EXPECT_EQ(theApp.box.format, Qt::PlainText);
  EXPECT_EQ(theApp.box.buttons, 1);
  EXPECT_TRUE(theApp.box.okButton);
}

}  // namespace
