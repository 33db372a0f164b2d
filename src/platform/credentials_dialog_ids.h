/*
 * Ids of the credentials dialog in the library's resources. Plain #defines:
 * the resource compiler reads this file too (through resources/resource.h).
 */
#ifndef QUILLON_CREDENTIALS_DIALOG_IDS_H
#define QUILLON_CREDENTIALS_DIALOG_IDS_H

#define IDD_CREDENTIALS 102
#define IDC_PROMPT 1000
#define IDC_USERNAME 1001
#define IDC_PASSWORD 1002

#endif
