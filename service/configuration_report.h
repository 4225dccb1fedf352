// The start's report of mistakes in the stored configuration.
#pragma once

// Logs each finding of CheckConfiguration (a line of the configuration file
// that cannot be read, an unknown value name, a value of the wrong type or
// size, a value set twice) at LOG_ERROR, with where it is and what the
// service uses instead. Called once as the service starts.
void ReportConfigurationProblems();
