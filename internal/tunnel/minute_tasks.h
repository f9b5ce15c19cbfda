// The console's work on the clock: a background task that, once a minute,
// folds the tunnel's traffic in (writing its file when due), then takes the
// peers no longer in force (expired, over quota) off the tunnel and puts
// back those it took off that are in force again.
#pragma once

namespace tunnel {

// Starts the task; returns at once. Once per process.
void StartMinuteTasks();

// One round of the task's work, as the task does it.
void RunMinuteTasks();

}  // namespace tunnel
