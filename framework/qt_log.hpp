// Qt's own records (warnings of the web engine, the platform plugins and so on) go to
// the program's log, with Qt's category name as the target.
#pragma once

namespace orvik::fw {

// Installs the process-wide Qt message handler that forwards every record to the
// logging facade once its sink is installed (before that, Qt's own handler writes them
// to the error stream); a fatal record is logged at ERROR, written to the error stream
// and then ends the process.
void forward_qt_messages();

}  // namespace orvik::fw
