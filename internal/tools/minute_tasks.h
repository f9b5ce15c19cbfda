// The console's work on the clock: a background task that, once a minute,
// folds the tunnel's traffic in (and writes its file when due).
#pragma once

namespace tools {

// Starts the task; returns at once. Once per process.
void StartMinuteTasks();

// One round of the task's work, as the task does it.
void RunMinuteTasks();

}  // namespace tools
