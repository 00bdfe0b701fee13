// The program's one application object and its start: the part of the
// original platform that runs a GUI client's main dialog as a program.
#pragma once

#include <string>

class CDialog;

// The program's one application object. AfxWinMain starts the toolkit and
// calls its InitInstance; the program ends when InitInstance returns.
class CWinApp {
 public:
  CWinApp();
  virtual ~CWinApp();
  CWinApp(const CWinApp&) = delete;
  CWinApp& operator=(const CWinApp&) = delete;

  virtual bool InitInstance();
  // One line on what the program is, for --help.
  virtual const char* Summary() const { return ""; }

  // The application name: the executable's file name without extension.
  const std::string& AppName() const { return m_appName; }

  CDialog* m_pMainWnd = nullptr;

 private:
  friend int AfxWinMain(int argc, char** argv);
  std::string m_appName;
};

CWinApp* AfxGetApp();

// Answers --help and --version on standard output without a window; with no
// display to open one on, says so in one line on standard error and returns
// 1. Otherwise starts Qt, runs the application object's InitInstance and
// returns 0.
int AfxWinMain(int argc, char** argv);

// A message box with the exclamation icon, one OK button and the application
// name as its caption; returns when it is dismissed.
void AfxMessageBox(const char* text);
