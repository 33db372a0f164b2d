/*
 * Resource ids of Quillon64.dll. The code that shows the credentials dialog
 * reads its ids from the same file.
 */
#ifndef QUILLON_RESOURCE_H
#define QUILLON_RESOURCE_H

#include "../src/platform/credentials_dialog_ids.h"

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif

#endif
