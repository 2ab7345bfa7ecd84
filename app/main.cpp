// Talvo desktop shell: one window showing the game's web page.
#include "app/application.h"

int main() { return talvo::app::run_application(); }
