#include "engine/task_request.hpp"

namespace corvid {

GenerationRequest generation_request_for(const Task& task) {
  GenerationRequest request{.prompt = task.prompt, .resolution = task.resolution};
  if (task.aspect_ratio)
    request.aspect_ratio = *task.aspect_ratio;
  // A text task may carry a list from the page; only an edit sends it.
  if (task.mode == TaskMode::img2img && task.ref_images)
    request.references = *task.ref_images;
  return request;
}

}  // namespace corvid
