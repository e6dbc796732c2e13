#include "hostlog/hostlog.h"

// All of the host's diagnostics go to one named logger; the host attaches
// its appenders to it (or to the root, which it inherits from).
log4cplus::Logger CommonLogger()
{
    return log4cplus::Logger::getInstance(LOG4CPLUS_TEXT("BitmapBuffer"));
}
