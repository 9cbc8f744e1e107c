// placeholder: replaced by the command layer
