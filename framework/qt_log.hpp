// Qt's own records (warnings of the web engine, the platform plugins and so on) go to
// the program's log, with Qt's category name as the target.
#pragma once

namespace orvik::fw {

// Installs the process-wide Qt message handler that forwards every record to the
// logging facade; a fatal record is logged at ERROR and then ends the process.
void forward_qt_messages();

}  // namespace orvik::fw
