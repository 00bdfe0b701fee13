// Ostrum's application object: runs the consumer dialog and ends with it.
#pragma once

#include "platform/app.h"

class COstrumApp : public CWinApp {
 public:
  bool InitInstance() override;
};

extern COstrumApp theApp;
