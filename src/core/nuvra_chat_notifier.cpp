#include "nuvra_chat_notifier.h"
