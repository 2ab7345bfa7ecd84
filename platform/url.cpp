// Placeholder until the parser lands.
#include "platform/url.h"
