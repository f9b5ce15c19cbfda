// The console's work on the clock: a background task that, once a minute,
// takes peers whose expiry date began off the tunnel and folds the tunnel's
// traffic in (writing its file when due).
#pragma once

namespace tunnel {

// Starts the task; returns at once. Once per process.
void StartMinuteTasks();

// One round of the task's work, as the task does it.
void RunMinuteTasks();

}  // namespace tunnel
