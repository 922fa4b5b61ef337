#ifndef TAVRO_EXPORT_H
#define TAVRO_EXPORT_H

/* libtavro is built with hidden visibility: only what carries this mark is
 * part of its exported interface. */
#define TAVRO_EXPORT __attribute__((visibility("default")))

#endif
