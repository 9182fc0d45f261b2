// Placeholder until the DICOM codec lands.
