// The recorded answers of MACPLATFORM_ALERT_ANSWERS: button numbers separated
// by commas, taken one per alert in order for the life of the process.
#pragma once

// The next recorded answer; false once they are used up or when none are set.
// An entry that is not a number gives 0, which names no button. Not locked:
// the presenter calls it under its own lock.
bool NextAlertAnswer(int& answer);
