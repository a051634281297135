// The GUI program: wx creates MyApp, parses the command line and runs OnInit.
#include "app/MyApp.h"

wxIMPLEMENT_APP(Corvan::MyApp);
