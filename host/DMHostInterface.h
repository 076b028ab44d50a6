/*
 * The binary boundary between the host and the DMQuellix module.
 *
 * The host hands the module one DMHostInterface table through
 * DMPlugIn_Link_2. The table is plain C: opaque handles, C strings and
 * numbers, and for every operation that can fail an int status (0 = done,
 * nonzero = failed) with the reason written into a caller-owned
 * DMHostError. No C++ type, allocation or exception crosses it, in either
 * direction.
 *
 * Versioning: `size` is sizeof(DMHostInterface) as the host compiled it.
 * Members are only ever appended; a module checks `size` before using a
 * member added after the version it was built against.
 *
 * Ownership: "new" means the call hands the caller one reference, which
 * the caller gives back with the matching ...Release. "borrowed" means the
 * caller gets no reference and must not release it. Handle arguments are
 * borrowed for the duration of the call unless a member says otherwise.
 *
 * Strings are NUL-terminated byte strings (UTF-8 by convention). Text the
 * host returns through a `const char **` is borrowed and stays valid only
 * while the object it came from lives and is not changed: copy it at once.
 *
 * Threads: every member is called on the host's script thread, one call
 * at a time. The module may run worker threads of its own within a script
 * call, as many as GetWorkerThreadCount allows; they call no member.
 */
#ifndef QUELLIX_HOST_DMHOSTINTERFACE_H
#define QUELLIX_HOST_DMHOSTINTERFACE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define DMHOST_CALL __cdecl
#else
#define DMHOST_CALL
#endif

/* Table layout version: the number of the last revision whose members the
 * table holds. Revision 1 is everything up to EditorWindowAddText;
 * revision 2 adds GetWorkerThreadCount; revision 3 adds WriteDiagnostic. */
#define DMHOST_INTERFACE_VERSION 3u

/* Reason of a failed operation. The host writes a NUL-terminated message;
 * a longer one is cut to fit. */
#define DMHOST_ERROR_MESSAGE_SIZE 1024
typedef struct DMHostError {
  char message[DMHOST_ERROR_MESSAGE_SIZE];
} DMHostError;

/* One opaque type per kind of host object. */
typedef struct DMHostImage DMHostImage;       /* image */
typedef struct DMHostTagGroup DMHostTagGroup; /* tag group or tag list */
typedef struct DMHostWindow DMHostWindow;     /* script window */
typedef struct DMHostString DMHostString;     /* host string */
typedef struct DMHostFunction DMHostFunction; /* registered script function */

/* Glue addresses are registered untyped; the host calls each with the
 * native arguments that its signature text describes (cdecl on Windows). */
typedef void(DMHOST_CALL *DMHostFunctionAddress)(void);

/* Host image data-type codes. */
enum {
  DMHOST_INT16 = 1,
  DMHOST_REAL4 = 2,
  DMHOST_UINT8 = 6,
  DMHOST_INT32 = 7,
  DMHOST_INT8 = 9,
  DMHOST_UINT16 = 10,
  DMHOST_UINT32 = 11,
  DMHOST_REAL8 = 12,
  DMHOST_BINARY = 14
};

/* Position for TagGroupInsertTagAsTagGroup that appends. */
#define DMHOST_LIST_END 2147483647

typedef struct DMHostInterface {
  uint32_t size;    /* sizeof(DMHostInterface) of the host's build */
  uint32_t version; /* DMHOST_INTERFACE_VERSION of the host's build */

  /* The interface object itself is counted: the module takes a reference
   * in DMPlugIn_Link_2 and gives it back when it lets go of the table. */
  void(DMHOST_CALL *InterfaceAddRef)(void);
  void(DMHOST_CALL *InterfaceRelease)(void);

  /* Host version as a 32-bit number, 0xMMmmpp00 (3.8.0 = 0x03080000). */
  uint32_t(DMHOST_CALL *GetHostVersion)(void);

  /* Raise a script error for the script call in progress (or for the
   * entry point being run). The host copies the message; the module's
   * call then returns normally and the host raises the error in the
   * script. Cannot fail. */
  void(DMHOST_CALL *ReportScriptError)(const char *message);

  /* Append text to the host's results output. */
  int(DMHOST_CALL *Result)(const char *text, DMHostError *error);

  /* Script functions. NewCallbackFunction registers `address` under the
   * signature text and gives a new reference to the function object;
   * UnregisterFunction removes it from the script language (the caller
   * still releases its reference). */
  int(DMHOST_CALL *NewCallbackFunction)(const char *signature, DMHostFunctionAddress address,
                                        DMHostFunction **function, DMHostError *error);
  int(DMHOST_CALL *UnregisterFunction)(DMHostFunction *function, DMHostError *error);

  /* Reference counting, one pair per kind. AddRef on a live handle and
   * Release of a held reference cannot fail; a null handle is ignored. */
  void(DMHOST_CALL *ImageAddRef)(DMHostImage *image);
  void(DMHOST_CALL *ImageRelease)(DMHostImage *image);
  void(DMHOST_CALL *TagGroupAddRef)(DMHostTagGroup *group);
  void(DMHOST_CALL *TagGroupRelease)(DMHostTagGroup *group);
  void(DMHOST_CALL *WindowAddRef)(DMHostWindow *window);
  void(DMHOST_CALL *WindowRelease)(DMHostWindow *window);
  void(DMHOST_CALL *StringAddRef)(DMHostString *string);
  void(DMHOST_CALL *StringRelease)(DMHostString *string);
  void(DMHOST_CALL *FunctionAddRef)(DMHostFunction *function);
  void(DMHOST_CALL *FunctionRelease)(DMHostFunction *function);

  /* Host strings. StringCreate: new. StringGetText: borrowed text. */
  int(DMHOST_CALL *StringCreate)(const char *text, DMHostString **string, DMHostError *error);
  int(DMHOST_CALL *StringGetText)(DMHostString *string, const char **text, DMHostError *error);

  /* Images. CreateReal1DImage, CreateReal2DImage and ImageClone: new.
   * 2-D data are `height` rows of `width` values, row 0 first. */
  int(DMHOST_CALL *CreateReal1DImage)(const char *name, int32_t bytesPerValue, int32_t size,
                                      DMHostImage **image, DMHostError *error);
  int(DMHOST_CALL *CreateReal2DImage)(const char *name, int32_t bytesPerValue, int32_t width,
                                      int32_t height, DMHostImage **image, DMHostError *error);
  int(DMHOST_CALL *ImageClone)(DMHostImage *image, DMHostImage **clone, DMHostError *error);
  int(DMHOST_CALL *ImageGetDataType)(DMHostImage *image, int32_t *dataType, DMHostError *error);
  /* Converts the values to the new type. Allowed while the data are
   * locked: the lock stays held, earlier data pointers become invalid and
   * ImageGetLockedData then gives the converted block. */
  int(DMHOST_CALL *ImageChangeDataType)(DMHostImage *image, int32_t dataType, DMHostError *error);
  /* Name, dimension units, intensity unit: new host strings. */
  int(DMHOST_CALL *ImageGetName)(DMHostImage *image, DMHostString **name, DMHostError *error);
  int(DMHOST_CALL *ImageGetNumDimensions)(DMHostImage *image, int32_t *count, DMHostError *error);
  int(DMHOST_CALL *ImageGetDimensionSize)(DMHostImage *image, int32_t dimension, int32_t *size,
                                          DMHostError *error);
  int(DMHOST_CALL *ImageGetDimensionOrigin)(DMHostImage *image, int32_t dimension, float *origin,
                                            DMHostError *error);
  int(DMHOST_CALL *ImageGetDimensionScale)(DMHostImage *image, int32_t dimension, float *scale,
                                           DMHostError *error);
  int(DMHOST_CALL *ImageGetDimensionUnitString)(DMHostImage *image, int32_t dimension,
                                                DMHostString **unit, DMHostError *error);
  int(DMHOST_CALL *ImageGetIntensityUnitString)(DMHostImage *image, DMHostString **unit,
                                                DMHostError *error);
  int(DMHOST_CALL *ImageSetDimensionCalibration)(DMHostImage *image, int32_t dimension,
                                                 float origin, float scale, const char *unit,
                                                 int32_t calibratedDisplay, DMHostError *error);
  int(DMHOST_CALL *ImageSetIntensityUnitString)(DMHostImage *image, const char *unit,
                                                DMHostError *error);

  /* Data lock. Locks nest; each ImageLockData needs one ImageUnlockData.
   * ImageGetLockedData needs a held lock and gives a borrowed pointer to
   * the values in storage order, their type code and their count; the
   * pointer stays valid until the last unlock or a data-type change. */
  int(DMHOST_CALL *ImageLockData)(DMHostImage *image, DMHostError *error);
  int(DMHOST_CALL *ImageGetLockedData)(DMHostImage *image, void **data, int32_t *dataType,
                                       int64_t *count, DMHostError *error);
  int(DMHOST_CALL *ImageUnlockData)(DMHostImage *image, DMHostError *error);
  int(DMHOST_CALL *ImageDataChanged)(DMHostImage *image, DMHostError *error);

  /* The image's own root tag group: new reference to the live group. */
  int(DMHOST_CALL *ImageGetTagGroup)(DMHostImage *image, DMHostTagGroup **group,
                                     DMHostError *error);

  /* Tags. NewTagGroup, NewTagList: new, empty. Paths join names with ':'
   * and name nested groups. */
  int(DMHOST_CALL *NewTagGroup)(DMHostTagGroup **group, DMHostError *error);
  int(DMHOST_CALL *NewTagList)(DMHostTagGroup **list, DMHostError *error);
  /* Create or replace the tag at `path` (intermediate groups are made). */
  int(DMHOST_CALL *TagGroupSetTagAsString)(DMHostTagGroup *group, const char *path,
                                           const char *value, DMHostError *error);
  int(DMHOST_CALL *TagGroupSetTagAsDouble)(DMHostTagGroup *group, const char *path, double value,
                                           DMHostError *error);
  int(DMHOST_CALL *TagGroupSetTagAsLong)(DMHostTagGroup *group, const char *path, int32_t value,
                                         DMHostError *error);
  /* Stores a copy of `value` as it is now (group or list); the caller
   * keeps its own reference. */
  int(DMHOST_CALL *TagGroupSetTagAsTagGroup)(DMHostTagGroup *group, const char *path,
                                             DMHostTagGroup *value, DMHostError *error);
  /* Look-ups set *found to 1 and the output when the path leads to a tag
   * of that kind, else *found = 0 and the output is left alone.
   * TagGroupGetTagAsTagGroup gives a new reference to the live group. */
  int(DMHOST_CALL *TagGroupGetTagAsDouble)(DMHostTagGroup *group, const char *path, double *value,
                                           int32_t *found, DMHostError *error);
  int(DMHOST_CALL *TagGroupGetTagAsTagGroup)(DMHostTagGroup *group, const char *path,
                                             DMHostTagGroup **value, int32_t *found,
                                             DMHostError *error);
  /* Copies every tag of `source` into `destination`, replacing tags of
   * the same name. */
  int(DMHOST_CALL *TagGroupCopyTagsFrom)(DMHostTagGroup *destination, DMHostTagGroup *source,
                                         DMHostError *error);
  /* New reference to the live list at `path`, made empty when absent. */
  int(DMHOST_CALL *TagGroupGetOrCreateTagList)(DMHostTagGroup *group, const char *path,
                                               DMHostTagGroup **list, DMHostError *error);
  /* Inserts a copy of `value` into `list` before entry `position`;
   * DMHOST_LIST_END or any position past the end appends. */
  int(DMHOST_CALL *TagGroupInsertTagAsTagGroup)(DMHostTagGroup *list, int32_t position,
                                                DMHostTagGroup *value, DMHostError *error);

  /* Script windows: NewScriptWindow gives a new reference; the window
   * stays open in the host after the module lets go of it. */
  int(DMHOST_CALL *NewScriptWindow)(const char *title, int32_t top, int32_t left, int32_t bottom,
                                    int32_t right, DMHostWindow **window, DMHostError *error);
  int(DMHOST_CALL *EditorWindowAddText)(DMHostWindow *window, const char *text, DMHostError *error);

  /* ---- Revision 2. */

  /* How many threads the module may use for the work of one script call,
   * counting the script thread; below 1 means 1. Called on the script
   * thread; cannot fail. A table without this member allows 1. */
  int32_t(DMHOST_CALL *GetWorkerThreadCount)(void);

  /* ---- Revision 3. */

  /* The module's diagnostic text, which is not results output (the data
   * reader's line counts): the host puts it where it likes, or nowhere.
   * `text` is borrowed for the call; the host copies what it keeps.
   * Called on the script thread; cannot fail. A table without this
   * member, or a null one, means the process's standard output, where the
   * module then writes the text itself. */
  void(DMHOST_CALL *WriteDiagnostic)(const char *text);

  /* Members added in later revisions go here, under a revision comment. */
} DMHostInterface;

/* The module's exported entry points, for the host's loader. */
typedef int32_t(DMHOST_CALL *DMPlugIn_GetVersion_Fn)(void);
typedef void(DMHOST_CALL *DMPlugIn_Link_2_Fn)(const DMHostInterface *host);
typedef void(DMHOST_CALL *PlugIn_Entry_Fn)(void);

#ifdef __cplusplus
}
#endif

#endif /* QUELLIX_HOST_DMHOSTINTERFACE_H */
