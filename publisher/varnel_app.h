// Varnel's application object.
#pragma once

#include "platform/dialog.h"

class CVarnelApp : public CWinApp {
 public:
  bool InitInstance() override;
};

extern CVarnelApp theApp;
