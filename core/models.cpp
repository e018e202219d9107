// The records are plain data; this unit only proves the header stands alone
// and that both records keep their JSON forms.
#include "core/models.hpp"

namespace velk_core::models {

static_assert(json::Record<AgendaEvent>);
static_assert(json::Record<EventDetail>);

}  // namespace velk_core::models
