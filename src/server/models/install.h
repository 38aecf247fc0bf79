// What New calls for the language models.
#pragma once

namespace brindel::server {

class App;

// Makes the model client and the stop lock, sets the client's gate, usage and slow-answer
// hooks, and fills the job system's seams of the model lane (checkAIQueue, aiStopped,
// aiConcurrency, billing, stopAI), registers "subtrans", "sttprep", "transcribe",
// "sttwrite", "sublang" and "subocr", makes the models' seams (seams.h) empty and gives the
// job listing the source tracks of model jobs. After installJobs and installJobsAdmin.
void installModels(App& app);

// Gives the subtitle room the translation's source test and queueing (subs/seams.h's
// hasTransSource and enqueueSubTrans). After installSubs.
void installSubTransSeams(App& app);

}  // namespace brindel::server
