// iCalendar: the student's personal feed writer, a tolerant reader for the
// associations' feeds, and the rules that tell whether a feed address belongs
// to the school.
#pragma once

#include "core/ical_feed_address.hpp"
#include "core/ical_reader.hpp"
#include "core/ical_writer.hpp"
